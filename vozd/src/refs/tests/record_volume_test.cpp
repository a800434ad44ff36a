// File records on a started engine volume: the standard information of new
// and reopened objects, its writes, the fixed rows of a directory, file
// ids and the deletion of a directory.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vozd/src/refs/tests/record_kit.h"

namespace {

using namespace VOZD;
using record_test::RowValue;
using record_test::StoredStdInfo;
using record_test::Units;
using record_test::Volume;

// Drives file records through a Volume fixture and compares two views of the same data: the fields
// in the record and the row read back from its table. Changes go into the fields, MarkDirty notes
// them and Flush writes them; a Restart followed by OpenDirectory then shows what reached the
// disk. Lookups are followed by a Commit just as writes are, which ends the context's work before
// the next step. Records are counted by reference and a child holds its parent, so the tests
// release what they hold before restarting, and the last ones check the parent chain itself.
TEST(Refs1RecordVolume, NewDirectoryStandardInformation) {
    Volume v;
    ASSERT_NE(v.volume, nullptr);
    CFileReFsRecord1* root = v.NewDirectory(kRefs1RootDirectory);
    ASSERT_NE(root, nullptr);
    RefsStdInfo1 info{};
    ASSERT_TRUE(StoredStdInfo(v.Ctx(), root->FileTable(), &info));
    v.Ctx()->Commit(false);
    // Read after the directory was made, so the four equal times also rely on the fixture's clock
    // standing still until a test moves it.
    const uint64_t now = uint64_t(v.clock.now);
    EXPECT_EQ(info.CreationTime, now);
    EXPECT_EQ(info.LastWriteTime, now);
    EXPECT_EQ(info.ChangeTime, now);
    EXPECT_EQ(info.LastAccessTime, now);
    // A new directory is stored with the index attribute; the first rewrite of the row replaces it
    // with the plain directory bit, as the restart test shows.
    EXPECT_EQ(info.Attributes, kRefs1AttrDirectoryIndex);
    EXPECT_EQ(info.IdHigh, kRefs1RootDirectory);
    EXPECT_EQ(info.IdLow, 0u);
    // The low half 0 of an id stands for the directory itself, so file numbers start at 1.
    EXPECT_EQ(info.NextFileNumber, 1u);
    EXPECT_EQ(info.LinkCount, 1);
    EXPECT_EQ(info.FileSize, 0u);
    EXPECT_EQ(root->NextFileNumber, 1u);
    EXPECT_EQ(root->PackedId(), 0x3600u);

    // The index-root row sits in the standard-information table.
    Result status = api::kOk;
    const std::vector<uint8_t> indexRoot =
        RowValue(v.Ctx(), root->FileTable(), CFileReFsRecord1::s_RootAttribute, &status);
    EXPECT_EQ(status, api::kOk);
    uint8_t expected[kRefs1IndexRootRowLength];
    Refs1BuildIndexRootRow(expected);
    EXPECT_EQ(indexRoot, std::vector<uint8_t>(expected, expected + sizeof(expected)));
    v.Ctx()->Commit(false);
    root->Release();
}

TEST(Refs1RecordVolume, StandardInformationSurvivesARestart) {
    Volume v;
    ASSERT_NE(v.volume, nullptr);
    CFileReFsRecord1* root = v.NewDirectory(kRefs1RootDirectory);
    v.clock.now += 1000;
    root->LastWriteTime = 0x5555;
    root->CreationTime = 0x1234;
    root->SecurityHash = 0xDEADBEEF;
    root->SecurityIndex = 0x101;
    root->NextFileNumber = 17;
    // This flag of the record is kept in the Flags word of the stored row. That is why it comes
    // back after the restart, and why the word is 0 once the flag is cleared and the record
    // flushed again.
    root->SetFlags(kRefs1FcbAlternate);
    // Flush is expected to write the changed fields and to clear this mark, which is checked right
    // after it.
    root->MarkDirty();
    ASSERT_EQ(root->Flush(v.Ctx(), 0), api::kOk) << v.services.Lines();
    EXPECT_FALSE(root->IsDirty());
    root->Release();
    v.Restart();
    // Restart puts a new volume in place, so the pointer is checked again and records from before
    // are not used any more.
    ASSERT_NE(v.volume, nullptr);

    CFileReFsRecord1* again = v.OpenDirectory(kRefs1RootDirectory);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->CreationTime, 0x1234u);
    EXPECT_EQ(again->LastWriteTime, 0x5555u);
    EXPECT_EQ(again->SecurityHash, 0xDEADBEEFu);
    EXPECT_EQ(again->SecurityIndex, 0x101u);
    EXPECT_EQ(again->NextFileNumber, 17u);
    EXPECT_NE(again->Flags() & kRefs1FcbAlternate, 0u) << "the alternate state was lost";
    // This flag shows that the fields were filled from the stored row and are not the values of a
    // fresh record.
    EXPECT_NE(again->Flags() & kRefs1FcbStdInfoLoaded, 0u);
    // A rewrite makes the directory bit 0x10 and drops the index bit.
    EXPECT_EQ(again->Attributes, kRefs1AttrDirectory);
    again->ClearFlags(kRefs1FcbAlternate);
    again->MarkDirty();
    ASSERT_EQ(again->Flush(v.Ctx(), 0), api::kOk);
    RefsStdInfo1 info{};
    ASSERT_TRUE(StoredStdInfo(v.Ctx(), again->FileTable(), &info));
    v.Ctx()->Commit(false);
    EXPECT_EQ(info.Flags, 0u);
    again->Release();
}

TEST(Refs1RecordVolume, AccessTimeIsNotWrittenAndChangeTimeIsNow) {
    Volume v;
    ASSERT_NE(v.volume, nullptr);
    CFileReFsRecord1* root = v.NewDirectory(kRefs1RootDirectory);
    const uint64_t created = uint64_t(v.clock.now);
    // Moves the clock away from the creation time, so that a time stamped by the call can be told
    // from one left alone.
    v.clock.now += 50000000;
    FileInfo in{};
    in.accessTime = 0x7777777777;
    // No Flush follows: SetObjectInfo itself has to bring the row up to date, since the row is
    // read right after it.
    ASSERT_EQ(root->SetObjectInfo(&in, kSetAccessTime), api::kOk) << v.services.Lines();
    RefsStdInfo1 info{};
    ASSERT_TRUE(StoredStdInfo(v.Ctx(), root->FileTable(), &info));
    v.Ctx()->Commit(false);
    EXPECT_EQ(info.LastAccessTime, created) << "the access time reached the disk";
    EXPECT_EQ(info.ChangeTime, uint64_t(v.clock.now));
    EXPECT_EQ(info.LastWriteTime, created);
    // The new access time enters neither the record nor the row. The call only leaves a flag in
    // IndexFlags, while the change time moves to now.
    EXPECT_EQ(root->LastAccessTime, created);
    EXPECT_NE(root->IndexFlags & kRefs1IndexAccessTimeChanged, 0u);

    // Attribute changes by flag: replace the four, OR, clear, from a mode.
    struct Step {
        uint32_t flags;
        uint32_t attributes;
        uint32_t raw;
        uint16_t mode;
        uint32_t expected;
    } steps[] = {
        {kSetAttributes, 0x27 | 0x100, 0, 0, kRefs1AttrDirectory | 0x27},
        {0x100, 0x6, 0, 0, kRefs1AttrDirectory | 0x21},
        {0x80, 0x2, 0, 0, kRefs1AttrDirectory | 0x23},
        {0x200, 0, 0, 0755, kRefs1AttrDirectory | 0x22},
        {0x200, 0, 0, 0555, kRefs1AttrDirectory | 0x23},
        // The raw word replaces all; the directory bit is the id's.
        {kSetAttributes2, 0xFF, 0x2004, 0, kRefs1AttrDirectory | 0x2004},
        // Replace, then the mode's read-only: both in one call.
        {kSetAttributes | 0x200, 0x2, 0, 0444, kRefs1AttrDirectory | 0x2003},
    };
    for (const Step& s : steps) {
        FileInfo change{};
        change.attributes = s.attributes;
        change.attributes2 = s.raw;
        change.mode = s.mode;
        ASSERT_EQ(root->SetObjectInfo(&change, s.flags), api::kOk);
        ASSERT_TRUE(StoredStdInfo(v.Ctx(), root->FileTable(), &info));
        v.Ctx()->Commit(false);
        EXPECT_EQ(info.Attributes, s.expected) << "flags " << s.flags;
    }
    root->Release();
}

TEST(Refs1RecordVolume, LinkCountZeroOpensOnlySystemObjects) {
    Volume v;
    ASSERT_NE(v.volume, nullptr);
    // 0x701 stands for a user directory and 0x520 for a system one. Both run on the same volume,
    // the second after the first one's restart.
    for (const uint64_t id : {uint64_t{0x701}, uint64_t{0x520}}) {
        CFileReFsRecord1* dir = v.NewDirectory(id);
        const uint16_t zero = 0;
        // Writes two zero bytes straight into the stored information at the offset of LinkCount.
        // The record is neither changed nor marked dirty, so its release is not expected to put
        // the old count back.
        ASSERT_EQ(dir->FileTable()->UpdateDataWithRoot(v.Ctx(), &zero, 2,
                                                       offsetof(RefsStdInfo1, LinkCount)),
                  api::kOk);
        ASSERT_EQ(v.Ctx()->Commit(false), api::kOk);
        dir->Release();
        v.Restart();
        ASSERT_NE(v.volume, nullptr);
        Result status = api::kOk;
        CFileReFsRecord1* again = v.OpenDirectory(id, &status);
        if (id == 0x701) {
            EXPECT_EQ(status, api::kErrInvalid) << "a user directory without a link opened";
        } else {
            EXPECT_EQ(status, api::kOk) << "a system directory without a link was refused";
        }
        // OpenDirectory hands back a record even when the status is an error, so it is released in
        // both cases.
        again->Release();
    }
}

TEST(Refs1RecordVolume, FileIdRowsOfADirectory) {
    Volume v;
    ASSERT_NE(v.volume, nullptr);
    CFileReFsRecord1* root = v.NewDirectory(kRefs1RootDirectory);
    const std::vector<uint16_t> name = Units("report.txt");
    RefsNameKey1* key =
        Refs1MakeNameKey(v.services.mm, kRefs1NameFile, name.data(), uint32_t(name.size()));
    const SmsBigIdentifier1 here{0x600, 5};
    const SmsBigIdentifier1 away{0x600, 6};
    const SmsBigIdentifier1 target{0x701, 0};
    // A name key without a target makes a row for a file that lives here; a target without a key,
    // as in the next call, makes a moved row.
    ASSERT_EQ(root->RefsCreateFileId(v.Ctx(), key, nullptr, here), api::kOk);
    ASSERT_EQ(root->RefsCreateFileId(v.Ctx(), nullptr, &target, away), api::kOk);
    // The first row is not committed yet and already counts as taken. The refused insert does not
    // spoil the two good rows, which are committed next.
    EXPECT_EQ(root->RefsCreateFileId(v.Ctx(), key, nullptr, here), api::kNtObjectNameCollision)
        << "a second row for one id";
    ASSERT_EQ(v.Ctx()->Commit(false), api::kOk);
    // The key can go now because the rows hold the name in their own values; the comparison
    // further down still finds "report.txt".
    Refs1FreeNameKey(v.services.mm, key);

    SmsLookupStack1* stack = nullptr;
    // One lookup stack serves the three finds. Each find is followed by UnpinInIndex before the
    // stack is used again, and the row and view are read before that call, while their pointers
    // still hold.
    ASSERT_EQ(v.Ctx()->PopLookupStack(&stack), api::kOk);
    CmsRow row;
    ASSERT_EQ(root->RefsFindFileId(v.Ctx(), here, stack, &row), api::kOk);
    Refs1FileIdView view{};
    ASSERT_TRUE(Refs1ParseFileIdRow(row.Value, row.ValueLength, &view));
    EXPECT_EQ(view.Kind, kRefs1FileIdHere);
    ASSERT_EQ(view.Units, name.size());
    EXPECT_EQ(std::memcmp(view.Name, name.data(), name.size() * 2), 0);
    // A null output turns the key parser into a plain check of the key's form.
    EXPECT_TRUE(Refs1ParseFileIdKey(row.Key, nullptr));
    root->DirectoryTable()->UnpinInIndex(v.Ctx(), stack, api::kOk);
    ASSERT_EQ(root->RefsFindFileId(v.Ctx(), away, stack, &row), api::kOk);
    ASSERT_TRUE(Refs1ParseFileIdRow(row.Value, row.ValueLength, &view));
    EXPECT_EQ(view.Kind, kRefs1FileIdMoved);
    EXPECT_EQ(view.Directory, target);
    root->DirectoryTable()->UnpinInIndex(v.Ctx(), stack, api::kOk);

    ASSERT_EQ(root->RefsDeleteFileId(v.Ctx(), here), api::kOk);
    EXPECT_EQ(root->RefsFindFileId(v.Ctx(), here, stack, &row), api::kNtNotFound);
    // The unpin is also done after the find that failed, and only then does the stack go back to
    // the context.
    root->DirectoryTable()->UnpinInIndex(v.Ctx(), stack, api::kOk);
    v.Ctx()->PushLookupStack(stack);
    ASSERT_EQ(v.Ctx()->Commit(false), api::kOk);
    root->Release();
}

TEST(Refs1RecordVolume, DeletedDirectoryLeavesNoRowsBehind) {
    Volume v;
    ASSERT_NE(v.volume, nullptr);
    CFileReFsRecord1* root = v.NewDirectory(kRefs1RootDirectory);
    CFileReFsRecord1* sub = v.NewDirectory(0x701, root, "sub");
    ASSERT_NE(sub, nullptr);
    // The back-reference and link rows the directory code adds.
    RefsBackReference1 head{};
    head.ParentObjectId = 0x600;
    head.KeyWord = kRefs1KeyName;
    head.Kind = kRefs1NameDirectory;
    const std::vector<uint16_t> name = Units("sub");
    std::vector<uint8_t> record(Refs1BackReferenceRecordLength(3));
    Refs1BuildBackReference(record.data(), head, reinterpret_cast<const uint8_t*>(name.data()), 3);
    // The caller passes the bare 88-byte record and the call adds the row head, so the value read
    // back below has 88 + 12 = 100 bytes. It lies in the subdirectory's own file table.
    ASSERT_EQ(sub->RefsCreateAttribute38(v.Ctx(), record.data(), uint32_t(record.size())),
              api::kOk);
    RefsDirLink1 link{};
    link.IdHigh = 0x701;
    RefsNameKey1* linkKey =
        Refs1MakeNameKey(v.services.mm, kRefs1NameDirectory, name.data(), uint32_t(name.size()));
    const CmsRow linkRow(linkKey->KeyData(), linkKey->KeyLength(), &link, sizeof(link));
    // The link row lies in the parent's directory table, so a deletion has to reach into two
    // objects: the subdirectory's table and this one.
    ASSERT_EQ(root->DirectoryTable()->InsertRow(v.Ctx(), &linkRow, 90, 0), api::kOk);
    ASSERT_EQ(v.Ctx()->Commit(false), api::kOk);
    Result status = api::kOk;
    const std::vector<uint8_t> back =
        RowValue(v.Ctx(), sub->FileTable(), CFileReFsRecord1::s_DirStream, &status);
    ASSERT_EQ(status, api::kOk);
    EXPECT_EQ(back.size(), Refs1BackReferenceRowLength(3));
    RefsBackReference1 parsed{};
    EXPECT_TRUE(Refs1ParseBackReferenceRow(back.data(), uint32_t(back.size()), &parsed, nullptr));

    // Marked deleted, flushed with a reference that is not the last: kept.
    sub->MarkDeleted();
    sub->AddRef();
    ASSERT_EQ(sub->Flush(v.Ctx(), 1), api::kOk);
    RowValue(v.Ctx(), root->DirectoryTable(), linkKey->Key(), &status);
    EXPECT_EQ(status, api::kOk) << "deleted before its last reference closed";
    // The last reference closing removes it.
    ASSERT_EQ(sub->Flush(v.Ctx(), sub->RefCount()), api::kOk) << v.services.Lines();
    ASSERT_EQ(v.Ctx()->Commit(false), api::kOk);
    // The mark is gone once the deletion is done, so the releases below do not start a second one.
    EXPECT_FALSE(sub->IsDeleted());
    RowValue(v.Ctx(), root->DirectoryTable(), linkKey->Key(), &status);
    EXPECT_EQ(status, api::kNtNotFound) << "the link row is still there";
    v.Ctx()->Commit(false);
    Refs1FreeNameKey(v.services.mm, linkKey);
    // Two releases, one for the AddRef above and one for the reference from NewDirectory.
    sub->Release();
    sub->Release();
    root->Release();
    v.Restart();
    ASSERT_NE(v.volume, nullptr);
    status = api::kOk;
    CFileReFsRecord1* gone = v.OpenDirectory(0x701, &status);
    EXPECT_NE(status, api::kOk) << "the deleted directory's table opened again";
    gone->Release();
}

TEST(Refs1RecordVolume, DeleteNeedsItsParent) {
    Volume v;
    ASSERT_NE(v.volume, nullptr);
    CFileReFsRecord1* root = v.NewDirectory(kRefs1RootDirectory);
    // The root was made without a parent, so there is no directory whose link row could be
    // removed, and Delete reports an error.
    EXPECT_EQ(root->Delete(v.Ctx()), api::kErrInvalid);
    root->Release();
}

}  // namespace

namespace {

// A parent record lives as long as its children's records: the last
// child's release flushes it (its changed standard information reaches the
// disk) and lets it go.
TEST(Refs1RecordVolume, LastChildReleaseFlushesTheParent) {
    Volume v;
    ASSERT_NE(v.volume, nullptr);
    CFileReFsRecord1* root = v.NewDirectory(kRefs1RootDirectory);
    CFileReFsRecord1* sub = v.NewDirectory(0x701, root, "sub");
    // One reference is the test's own and the other is held by the child through its parent
    // pointer.
    ASSERT_EQ(root->RefCount(), 2);
    root->LastWriteTime = 0x4242;
    root->MarkDirty();
    // Gives up the test's reference while the change is still unwritten. The child keeps the
    // record alive, so Parent() remains valid on the next line.
    root->Release();
    EXPECT_EQ(sub->Parent(), root);
    // A result of 0 means the child is gone and with it the last reference to the parent; the root
    // pointer must not be used after this line.
    EXPECT_EQ(sub->Release(), 0);
    v.Restart();
    ASSERT_NE(v.volume, nullptr);
    CFileReFsRecord1* again = v.OpenDirectory(kRefs1RootDirectory);
    EXPECT_EQ(again->LastWriteTime, 0x4242u) << "the parent was not flushed at its last release";
    again->Release();
}

}  // namespace

namespace {

// A long chain of records, each the last holder of its parent, goes with
// its leaf's release without the stack growing with the chain.
TEST(Refs1RecordVolume, DeepChainOfParentsIsLetGoOf) {
    Volume v;
    ASSERT_NE(v.volume, nullptr);
    // Deep enough that letting go by recursion, one or more stack frames for each parent, would
    // risk running out of stack.
    constexpr uint64_t kDepth = 100000;
    // Built from the leaf upwards: each new record is the parent of the
    // last, held only by it.
    CFileReFsRecord1* leaf = CFileReFsRecord1::Make(v.volume, SmsBigIdentifier1{0x1000, 0});
    ASSERT_NE(leaf, nullptr);
    CFileReFsRecord1* child = leaf;
    for (uint64_t i = 1; i < kDepth; ++i) {
        CFileReFsRecord1* parent =
            CFileReFsRecord1::Make(v.volume, SmsBigIdentifier1{0x1000 + i, 0});
        ASSERT_NE(parent, nullptr);
        ASSERT_TRUE(child->SetParent(parent));
        // SetParent has taken its own reference, so dropping this one leaves the child as the only
        // holder. Without the release the chain would stop being freed at this record.
        parent->Release();
        child = parent;
    }
    EXPECT_EQ(leaf->Release(), 0);
}

// A record never becomes its own ancestor: such references would never go.
TEST(Refs1RecordVolume, ParentCyclesAreRefused) {
    Volume v;
    ASSERT_NE(v.volume, nullptr);
    CFileReFsRecord1* a = CFileReFsRecord1::Make(v.volume, SmsBigIdentifier1{0x701, 0});
    CFileReFsRecord1* b = CFileReFsRecord1::Make(v.volume, SmsBigIdentifier1{0x702, 0});
    CFileReFsRecord1* c = CFileReFsRecord1::Make(v.volume, SmsBigIdentifier1{0x703, 0});
    EXPECT_FALSE(a->SetParent(a));
    ASSERT_TRUE(b->SetParent(a));
    ASSERT_TRUE(c->SetParent(b));
    // The chain is c to b to a, so this link would close a ring of three. The check has to follow
    // the whole chain, not just compare the two records.
    EXPECT_FALSE(a->SetParent(c));
    EXPECT_EQ(a->Parent(), nullptr);
    // The test's reference and the one held by b. A refused call must leave the count and the
    // parent pointer as they were.
    EXPECT_EQ(a->RefCount(), 2);
    c->Release();
    b->Release();
    // Releasing c and b drops the references they held, so the test's own is the last one on a. A
    // count left over from the refused calls would make this result differ from 0.
    EXPECT_EQ(a->Release(), 0);
}

}  // namespace
