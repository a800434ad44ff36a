// Pins on a started volume: uncached pages, reads checked against their
// reference, copy on write, and the roots of a durable table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_objtable.h"
#include "vozd/src/refs/refs1_root.h"
#include "vozd/src/refs/refs1_schema.h"
#include "vozd/src/refs/refs1_trctx.h"
#include "vozd/src/refs/tests/refs1_kit.h"

namespace {

using namespace VOZD;

// Valid block addresses are therefore 0..4095. The tests place their own pages at 3000 and up, and
// use 5000 as an address outside the volume.
constexpr size_t kBytes = size_t{4096} * kRefs1BlockSize;  // 64 MiB
constexpr uint32_t kSchema = 0x1F0;
constexpr uint64_t kObject = 0x700;
// Reserves (spare capacity, first reserve) a 64 MiB volume holds.
constexpr uint64_t kSpare = 64;
constexpr uint64_t kFirst = 8;
const uint8_t kGuid[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// Fixture with a started volume on a memory device and one durable table whose root has already
// been written out. The tests share the volume's single transaction context, so each one has to
// give back its pins and end its transaction, or leave that to the Abort in TearDown.
class Pinning : public ::testing::Test {
public:
    void SetUp() override {
        volume = CFileSystemRefs1::Create(services.mm, services.strings, nullptr, services.log);
        ASSERT_NE(volume, nullptr);
        ASSERT_EQ(volume->InitFromDevice(&device), api::kOk);
        ASSERT_EQ(volume->Start(Ctx(), kGuid, kSpare, kFirst), api::kOk) << services.Lines();
        ASSERT_EQ(Ctx()->Commit(false), api::kOk);
        const SmsSchemaAndProperty1 record =
            Refs1BuiltInSchema(1, 1, 0, 0x3668, 0xC0, 0, 0x4000, 0x1000, 0);
        // A name collision is accepted too: the schema may already be registered, and the table
        // needs no more than its presence.
        const Result registered = volume->GetSchemaTable()->RegisterSchema(Ctx(), kSchema, &record);
        ASSERT_TRUE(registered == api::kOk || registered == api::kNtObjectNameCollision);
        ASSERT_EQ(volume->CreateDurableTableObject(&table, Ctx(), kObject, kSchema, false, false),
                  api::kOk)
            << services.Lines();
        ASSERT_EQ(Ctx()->Commit(false), api::kOk);
        // One row, then a checkpoint: the root is a page on disk.
        const uint64_t key = 5;
        const uint8_t value[16] = {1, 2, 3};
        const CmsRow row(&key, 8, value, sizeof(value));
        ASSERT_EQ(table->InsertRow(Ctx(), &row, 90, 0), api::kOk);
        ASSERT_EQ(Ctx()->Commit(false), api::kOk);
        ASSERT_EQ(Write(), api::kOk) << services.Lines();
    }
    // The table's tree, then a checkpoint record.
    Result Write() {
        // The order matters: the tree's pages are updated and committed before the flush, and the
        // flush gets its own commit. Each step runs only if the one before succeeded, so the first
        // failure is what the caller sees.
        Result status = table->UpdateBoundTrees(Ctx(), nullptr, 3, nullptr);
        if (status == api::kOk)
            status = Ctx()->Commit(false);
        if (status == api::kOk)
            status = volume->FlushFlags(Ctx(), 1, nullptr, 0);
        if (status == api::kOk)
            status = Ctx()->Commit(false);
        return status;
    }
    void TearDown() override {
        // googletest runs TearDown even after a fatal failure in SetUp, so both the volume and the
        // table may still be null here.
        if (volume == nullptr)
            return;
        // Drops what a test left open, including one cut short by an ASSERT, so that the final
        // Write does not carry half-made changes to the device.
        Ctx()->Abort();
        if (table != nullptr) {
            EXPECT_EQ(Write(), api::kOk);
            // The table goes before the volume it belongs to is shut down, and the volume is
            // destroyed last.
            table->Release();
        }
        EXPECT_EQ(volume->Shutdown(nullptr, 3, nullptr, 0), api::kOk);
        volume->Destroy();
    }
    CmsTrCtx1* Ctx() const { return volume->GetVolumeContext(); }
    // The table's own cache of page records. Tests look here to see whether a call left an entry
    // behind.
    CmsPageTable1& Pages() { return table->CacheInfo()->PageTable; }

    // A metadata page at the LCN with its header, written to the device,
    // and its checksum reference.
    std::vector<uint8_t> WritePage(uint64_t lcn, uint64_t headerLcn, uint8_t fill,
                                   std::vector<uint8_t>* reference) {
        std::vector<uint8_t> page(kRefs1BlockSize, fill);
        // The header takes headerLcn while the bytes go to lcn, so a test can store a page that
        // claims to be another one.
        volume->FormatPageHeader(reinterpret_cast<SmsPageHeader1*>(page.data()), headerLcn,
                                 nullptr);
        // The 24 bytes are the block address, then the eight-byte checksum blob at offset 8, then
        // the checksum value at offset 16. Callers pass data() + 8 where a blob is wanted.
        reference->assign(24, 0);
        EXPECT_TRUE(volume->ComputeOrVerifySelfChecksumBlock(Ctx(), page.data(), kRefs1BlockSize,
                                                             lcn, reference->data(), false));
        // Copied straight into the device's memory, past the volume, so no page record is created
        // and the next pin has to read the block.
        std::memcpy(device.bytes.data() + lcn * kRefs1BlockSize, page.data(), page.size());
        return page;
    }

    // The volume works on services and device, which is why TearDown destroys it while these
    // members are still alive.
    refs1_test::EngineServices services;
    testing_dev::MemDevice device{kBytes, 512};
    CFileSystemRefs1* volume = nullptr;
    CmsBPlusTable1* table = nullptr;
};

// Asking for cached pages alone must not create an entry for a page that is absent. The two flags
// differ in the status they answer with, and both clear the output pointers.
TEST_F(Pinning, UncachedPageWithCachedOnlyFlags) {
    const uint32_t count = Pages().Count();
    const struct {
        uint32_t flags;
        Result status;
    } cases[] = {{kPinCachedOnlyStrict, api::kNtNoneMapped},
                 {kPinCachedOnly, api::kNtDeletePending}};
    for (const auto& c : cases) {
        uint32_t pins = 1;
        // The outputs start as non-null dummies, so the null checks below prove that the call
        // cleared them.
        SmsPage1* page = reinterpret_cast<SmsPage1*>(1);
        SmsPageHeader1* header = reinterpret_cast<SmsPageHeader1*>(1);
        EXPECT_EQ(volume->PinSinglePageWorker(Ctx(), table, 4000, 1, c.flags, pins, nullptr,
                                              &header, &page, nullptr),
                  c.status);
        EXPECT_EQ(page, nullptr);
        EXPECT_EQ(header, nullptr);
        EXPECT_EQ(Pages().Count(), count);
        EXPECT_EQ(Pages().Lookup(4000), nullptr);
    }
}

// Calls ReadPage on a record inserted by hand, so the reference check is tested apart from the
// pinning around it. For 3002 the checksum is computed over the page as stored, and it is the
// header naming block 17 that gives it away.
TEST_F(Pinning, ReadPageChecksItsReference) {
    std::vector<uint8_t> reference;
    const struct {
        const char* name;
        uint64_t lcn;
        uint64_t headerLcn;
        bool damage;
        uint8_t kind;
        Result status;
    } cases[] = {
        {"sound page", 3000, 3000, false, 2, api::kOk},
        {"checksum mismatch", 3001, 3001, true, 2, api::kErrInconsistent},
        {"header names another page", 3002, 17, false, 2, api::kErrInconsistent},
        {"reference of an unknown kind", 3003, 3003, false, 5, api::kNtFileCorrupt},
        {"page outside the volume", 5000, 5000, false, 2, api::kNtFileCorrupt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> image;
        // Block 5000 has no bytes on the 4096-block device, so its reference is put together by
        // hand with a well-formed blob. The refusal then comes from the address and not from the
        // reference.
        if (c.lcn < 4096) {
            image = WritePage(c.lcn, c.headerLcn, 0x3C, &reference);
            // The bit is flipped after the checksum was taken and well behind the header, so the
            // header still names the right block and the checksum alone can notice.
            if (c.damage)
                device.bytes[c.lcn * kRefs1BlockSize + 9000] ^= 0x01;
        } else {
            reference.assign(24, 0);
            const SmsChecksumBlob head = {0, 2, 8, 8};
            std::memcpy(reference.data() + 8, &head, sizeof(head));
        }
        // Byte 2 of the blob is its checksum type. Writing 2 leaves a computed reference as it
        // was, and 5 turns it into a type that ReadPage refuses.
        reference[8 + 2] = c.kind;
        SmsPage1* record = volume->InsertNewPageTableEntry(Ctx(), table, c.lcn, 1);
        ASSERT_NE(record, nullptr);
        const auto* blob = reinterpret_cast<const SmsChecksumBlob*>(reference.data() + 8);
        EXPECT_EQ(volume->ReadPage(Ctx(), table, record, blob), c.status);
        if (c.status == api::kOk) {
            ASSERT_NE(record->Buffer, nullptr);
            EXPECT_EQ(std::memcmp(record->Buffer, image.data(), image.size()), 0);
        } else {
            // A failed read leaves no image on the record, so a later user cannot take unverified
            // bytes for the page.
            EXPECT_EQ(record->Buffer, nullptr);
        }
        // Each case removes its record, or the entry would stay in the table's page table after
        // the test.
        record->TeardownPageTableEntry(Ctx());
    }
    // No blob: a zero image, nothing read.
    const int reads = device.reads;
    SmsPage1* fresh = volume->InsertNewPageTableEntry(Ctx(), table, 3010, 1);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(volume->ReadPage(Ctx(), table, fresh, nullptr), api::kOk);
    EXPECT_EQ(device.reads, reads);
    EXPECT_EQ(fresh->Buffer[100], 0);
    fresh->TeardownPageTableEntry(Ctx());
}

// Puts a cached record by hand into each state that refuses a pin, then checks that the pin count
// and the flags are exactly what they were. The last two states are tried with kPinPrepare, the
// first three without it.
TEST_F(Pinning, RefusedPinsGiveBackWhatTheyTook) {
    const struct {
        const char* name;
        uint8_t deleted;
        uint64_t flags;
        uint32_t pinFlags;
        Result status;
    } cases[] = {
        {"being deleted", 1, 0, 0, api::kNtDeletePending},
        {"abandoned", 0, kPageUnusable, 0, api::kNtUnsuccessful},
        {"known unusable", 0, kPageDirty, 0, api::kNtChecksumError},
        {"already being prepared", 0, kPagePrepared, kPinPrepare, api::kNtUnsuccessful},
        {"newer copy under way", 0, kPageNewerCopy, kPinPrepare, api::kNtUnsuccessful},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmsPage1* record = volume->InsertNewPageTableEntry(Ctx(), table, 3100, 1);
        ASSERT_NE(record, nullptr);
        record->DeletedMark = c.deleted;
        // The flag decides the answer: kPageUnusable gives kNtUnsuccessful, while kPageDirty gives
        // kNtChecksumError.
        record->Flags = c.flags;
        record->Pins = 1;  // a holder elsewhere keeps it cached
        uint32_t pins = 1;
        SmsPage1* page = nullptr;
        // Starts as true, so the check below shows that a refused pin also clears this output.
        bool newly = true;
        EXPECT_EQ(volume->PinSinglePageWorker(Ctx(), table, 3100, 1, c.pinFlags | kPinNoRead, pins,
                                              nullptr, nullptr, &page, &newly),
                  c.status);
        EXPECT_EQ(page, nullptr);
        EXPECT_FALSE(newly);
        // One pin is the holder set above. Two would mean the refused call kept its own, zero that
        // it gave back one it never took.
        EXPECT_EQ(record->Pins, 1u);
        EXPECT_EQ(record->Flags, c.flags);
        // The pin set by hand has no holder who would release it, so it is taken off before the
        // record is torn down.
        record->Pins = 0;
        record->TeardownPageTableEntry(Ctx());
    }
}

// A write pin on a stored page has to read it first, and here that read fails on a flipped bit.
// The caller must get neither page nor old copy, and no half-prepared record may remain for the
// next writer to trip over.
TEST_F(Pinning, FailedReadForWritingLeavesNothingPrepared) {
    std::vector<uint8_t> reference;
    WritePage(3200, 3200, 0x21, &reference);
    device.bytes[3200 * kRefs1BlockSize + 77] ^= 0x10;
    uint64_t lcn = 3200;
    SmsPage1* page = reinterpret_cast<SmsPage1*>(1);
    SmsPage1* old = reinterpret_cast<SmsPage1*>(1);
    const auto* blob = reinterpret_cast<const SmsChecksumBlob*>(reference.data() + 8);
    EXPECT_EQ(
        volume->PinCommon(Ctx(), table, lcn, 1, kPinWrite, blob, nullptr, nullptr, &page, &old),
        api::kErrInconsistent);
    EXPECT_EQ(page, nullptr);
    EXPECT_EQ(old, nullptr);
    // The entry may be gone or may remain. If it remains it must be unpinned, not prepared and
    // without a buffer, so that a later pin starts afresh.
    if (SmsPage1* record = Pages().Lookup(3200)) {
        EXPECT_EQ(record->Pins, 0u);
        EXPECT_EQ(record->Flags & kPagePrepared, 0u);
        EXPECT_EQ(record->Buffer, nullptr);
    }
    EXPECT_EQ(Ctx()->Abort(), api::kOk);
}

// Address 0 with no blob asks for a brand new page: PinCommon picks the block and writes its
// address back through lcn. The page has no content on disk yet, which its flags say, and the
// abort must remove it from the cache again.
TEST_F(Pinning, NewPageIsDirtyAtOnceAndAbandonedByTheAbort) {
    uint64_t lcn = 0;
    SmsPage1* page = nullptr;
    SmsPageHeader1* header = nullptr;
    ASSERT_EQ(volume->PinCommon(Ctx(), table, lcn, 1, 0, nullptr, &header, nullptr, &page, nullptr),
              api::kOk)
        << services.Lines();
    ASSERT_NE(lcn, 0u);
    EXPECT_EQ(page->Lcn, lcn);
    EXPECT_EQ(Pages().Lookup(lcn), page);
    EXPECT_EQ(page->UpdateMark, 1);
    EXPECT_EQ(page->Flags & (kPageImageInMemory | kPageNoDiskContent),
              kPageImageInMemory | kPageNoDiskContent);
    ASSERT_EQ(reinterpret_cast<uint8_t*>(header), page->Buffer);
    // The last byte of the block stands for the whole image having been zeroed, not just its
    // header.
    EXPECT_EQ(page->Buffer[kRefs1BlockSize - 1], 0);
    // The pin goes back before the abort, and page is not used afterwards, since the abort drops
    // the entry and the record with it.
    page->Unpin(Ctx(), 3);
    EXPECT_EQ(Ctx()->Abort(), api::kOk);
    EXPECT_EQ(Pages().Lookup(lcn), nullptr);
}

// The first write pin moves the page to a new block and links the two records, NewerCopy from old
// to new and BaseCopy back. A second one in the same transaction, starting again from the old
// address, has to follow that link and not copy once more.
TEST_F(Pinning, WritingTwiceCopiesOnceAndFindsTheCopy) {
    CmsContainerBase* container = table->Container();
    ASSERT_NE(container, nullptr);
    const uint64_t rootLcn = container->GetRootLcn();
    ASSERT_NE(rootLcn, 0u);
    const SmsChecksumBlob* blob = container->GetObjectRecord()->ChecksumBlob();

    // PinCommon can change the address it is given, so each pin starts from its own copy of
    // rootLcn.
    uint64_t lcn = rootLcn;
    SmsPage1* page = nullptr;
    SmsPage1* old = nullptr;
    ASSERT_EQ(
        volume->PinCommon(Ctx(), table, lcn, 1, kPinWrite, blob, nullptr, nullptr, &page, &old),
        api::kOk)
        << services.Lines();
    ASSERT_NE(page, old);
    EXPECT_EQ(old->Lcn, rootLcn);
    EXPECT_NE(page->Lcn, rootLcn);
    EXPECT_EQ(old->NewerCopy, page);
    EXPECT_EQ(page->BaseCopy, old);
    EXPECT_NE(old->Flags & kPageNewerCopy, 0u);

    uint64_t again = rootLcn;
    SmsPage1* page2 = nullptr;
    SmsPage1* old2 = nullptr;
    ASSERT_EQ(
        volume->PinCommon(Ctx(), table, again, 1, kPinWrite, blob, nullptr, nullptr, &page2, &old2),
        api::kOk);
    EXPECT_EQ(page2, page);
    // With no new copy made, page and previous page are the same record.
    EXPECT_EQ(old2, page);
    // Three unpins match what was handed out: the copy once for each of the two calls, and the old
    // page once. The second call's equal outputs count as a single pin.
    page2->Unpin(Ctx(), 3);
    page->Unpin(Ctx(), 3);
    old->Unpin(Ctx(), 3);
    EXPECT_EQ(Ctx()->Abort(), api::kOk);
}

// Preparing a root for writing moves it to a new block, and the container has to name that block
// at once, before commit. Otherwise the next pin through the container would start from the stale
// address.
TEST_F(Pinning, CopyOnWriteRootRecordsItsNewPlace) {
    auto* container = static_cast<CmsCowRootContainer*>(table->Container());
    ASSERT_NE(container->GetFlags() & kContainerCopyOnWrite, 0u);
    const uint64_t before = container->GetRootLcn();
    SmsIndexRoot1* root = nullptr;
    SmsIndexRoot1* previousRoot = nullptr;
    SmsPage1* page = nullptr;
    SmsPage1* previous = nullptr;
    ASSERT_EQ(
        container->PrepareWriteRoot(Ctx(), table, &root, &previousRoot, 0x10, &page, &previous),
        api::kOk)
        << services.Lines();
    EXPECT_TRUE(container->PinnedOnce());
    EXPECT_EQ(container->GetRootLcn(), page->Lcn);
    EXPECT_TRUE(container->IsRootPage(page));
    // The page is laid out as page header, then index root, then the node header at root->Length
    // bytes behind the start of the root. FindIndexHeaderInPage must arrive at that same spot.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(root), page->Buffer + sizeof(SmsPageHeader1));
    EXPECT_EQ(root->ChildChecksumKind, 2);
    SmsIndexHeader1* header = nullptr;
    EXPECT_EQ(container->FindIndexHeaderInPage(Ctx(), page, 1, &header), api::kOk);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(header), reinterpret_cast<uint8_t*>(root) + root->Length);
    // The previous page may be missing or be the page itself. A separate one carries a pin of its
    // own, which has to be released too.
    if (previous != nullptr && previous != page) {
        EXPECT_EQ(previous->Lcn, before);
        previous->Unpin(Ctx(), 3);
    }
    page->Unpin(Ctx(), 3);
    EXPECT_EQ(Ctx()->Abort(), api::kOk);
}

// A root that is on disk is read and verified before it is written: a
// damaged one fails the write pin and nothing is written; a sound one is
// copied to a new address, which the container records at once.
TEST_F(Pinning, StoredRootIsReadBeforeItsFirstWrite) {
    const uint64_t lcn = 3300;
    std::vector<uint8_t> reference;
    WritePage(lcn, lcn, 0x44, &reference);
    device.bytes[lcn * kRefs1BlockSize + 5000] ^= 0x02;
    // Taken after the bit was flipped, so the comparison at the end proves that the damaged block
    // was neither repaired nor overwritten.
    const std::vector<uint8_t> before(device.bytes.begin() + lcn * kRefs1BlockSize,
                                      device.bytes.begin() + (lcn + 1) * kRefs1BlockSize);
    const int writes = device.writes;
    CmsCowRootContainer* damaged = nullptr;
    ASSERT_EQ(
        CmsCowRootContainer::Create(
            volume, reinterpret_cast<const LcnWithChecksum1*>(reference.data()), 0, 1, &damaged),
        api::kOk);
    SmsIndexRoot1* root = nullptr;
    SmsPage1* page = nullptr;
    EXPECT_EQ(damaged->PinRoot(Ctx(), table, &root, kPinQueueTree, &page), api::kErrInconsistent);
    EXPECT_EQ(page, nullptr);
    // The container changes its address and its pinned mark on success only, so after the failure
    // it still refers to the stored block.
    EXPECT_EQ(damaged->GetRootLcn(), lcn);
    EXPECT_FALSE(damaged->PinnedOnce());
    EXPECT_EQ(Pages().Lookup(lcn), nullptr);
    EXPECT_EQ(device.writes, writes);
    EXPECT_TRUE(
        std::equal(before.begin(), before.end(), device.bytes.begin() + lcn * kRefs1BlockSize));
    damaged->Release();

    // A second container over the table's own stored root.
    const LcnWithChecksum1* stored = table->Container()->GetObjectRecord();
    // Saved as a number before the pin, to be compared with the new address afterwards.
    const uint64_t rootLcn = stored->Lcn;
    CmsCowRootContainer* sound = nullptr;
    ASSERT_EQ(CmsCowRootContainer::Create(volume, stored, 0, 1, &sound), api::kOk);
    ASSERT_EQ(sound->PinRoot(Ctx(), table, &root, kPinQueueTree, &page), api::kOk)
        << services.Lines();
    EXPECT_TRUE(sound->PinnedOnce());
    EXPECT_NE(page->Lcn, rootLcn);
    EXPECT_EQ(sound->GetRootLcn(), page->Lcn);
    // BaseCopy leads back to the block on disk that the new page was copied from. PinRoot hands
    // out one page, so one unpin is enough.
    ASSERT_NE(page->BaseCopy, nullptr);
    EXPECT_EQ(page->BaseCopy->Lcn, rootLcn);
    page->Unpin(Ctx(), 3);
    EXPECT_EQ(Ctx()->Abort(), api::kOk);
    sound->Release();
}

// Length in bytes of an embedded root. A row holding such a root must have a value of exactly this
// size.
constexpr uint32_t kRootLength = 200;

uint64_t RowKey(uint64_t k) {
    return k;
}

// An embedded root is the value of a row in a parent table instead of a page of its own. The test
// covers how the container creates that row on demand, what it answers when the row exists, and
// the reference it holds on the parent.
TEST_F(Pinning, EmbeddedRootRowIsMadeOnceAndChecked) {
    const uint64_t key = RowKey(77);
    const int32_t references = table->RefCount();
    CmsEmbeddedContainer* container = nullptr;
    ASSERT_EQ(CmsEmbeddedContainer::Create(volume, table,
                                           CmsKey{8, reinterpret_cast<const uint8_t*>(&key)},
                                           kRootLength, &container),
              api::kOk);
    EXPECT_EQ(table->RefCount(), references + 1);

    // Preparing a root whose row is missing inserts a zero row first.
    SmsIndexRoot1* root = nullptr;
    SmsIndexRoot1* previousRoot = nullptr;
    SmsPage1* page = nullptr;
    SmsPage1* previous = nullptr;
    ASSERT_EQ(
        container->PrepareWriteRoot(Ctx(), nullptr, &root, &previousRoot, 0x10, &page, &previous),
        api::kOk)
        << services.Lines();
    EXPECT_NE(container->GetFlags() & kContainerRowExists, 0u);
    // Both outputs name the same page and root here, unlike with a copy-on-write root that moves,
    // so there is one pin to release.
    EXPECT_EQ(previous, page);
    EXPECT_EQ(previousRoot, root);
    EXPECT_EQ(root->ChildChecksumKind, 2);
    EXPECT_EQ(root->IntegrityKind, 0);
    EXPECT_EQ(page->UndoHolds, 0u);
    page->Unpin(Ctx(), 3);

    // The row is in the parent with the root's length; a second insert
    // answers that it exists, which is no failure.
    CmsRowWithBuffer found(services.mm);
    const CmsRow keyRow(&key, 8, nullptr, 0);
    ASSERT_EQ(table->FindRow(Ctx(), &keyRow, &found, 0), api::kOk);
    EXPECT_EQ(found.Row.ValueLength, kRootLength);
    EXPECT_EQ(container->InsertRowInParent(Ctx(), nullptr), kNtRowExists);
    // One byte short, 199 against 200. The row already exists as well, so answering
    // kNtInvalidParameter and not kNtRowExists shows that the length is checked first.
    std::vector<uint8_t> shortData(kRootLength - 1, 0);
    const CmsRow shortRow(&key, 8, shortData.data(), uint32_t(shortData.size()));
    EXPECT_EQ(container->InsertRowInParent(Ctx(), &shortRow), api::kNtInvalidParameter);
    EXPECT_EQ(Ctx()->Commit(false), api::kOk);
    found.FreeBuffer();
    // Counted anew just before the release, so that the difference of one is the container's own
    // reference whatever the steps in between did to the count.
    const int32_t held = table->RefCount();
    container->Release();
    EXPECT_EQ(table->RefCount(), held - 1);
}

TEST_F(Pinning, EmbeddedRootShorterThanItsLengthIsCorrupt) {
    const uint64_t key = RowKey(78);
    std::vector<uint8_t> value(kRootLength - 1, 0);
    const CmsRow row(&key, 8, value.data(), uint32_t(value.size()));
    // Inserted directly into the table, which does not know that the value should be a root. It is
    // never committed, so the Abort in TearDown takes it back.
    ASSERT_EQ(table->InsertRow(Ctx(), &row, 90, 0), api::kOk);
    CmsEmbeddedContainer* container = nullptr;
    ASSERT_EQ(CmsEmbeddedContainer::Create(volume, table,
                                           CmsKey{8, reinterpret_cast<const uint8_t*>(&key)},
                                           kRootLength, &container),
              api::kOk);
    // Dummies again: the failed pin must clear both outputs, and it must also return the search
    // stack it borrowed from the context, which StacksLent checks.
    SmsIndexRoot1* root = reinterpret_cast<SmsIndexRoot1*>(1);
    SmsPage1* page = reinterpret_cast<SmsPage1*>(1);
    EXPECT_EQ(container->PinRoot(Ctx(), nullptr, &root, 0, &page), api::kNtFileCorrupt);
    EXPECT_EQ(root, nullptr);
    EXPECT_EQ(page, nullptr);
    EXPECT_EQ(Ctx()->StacksLent(), 0u);
    // Not deleted through the container.
    EXPECT_EQ(container->DeleteRoot(Ctx(), &page), api::kNtUnsuccessful);
    container->Release();
}

// Moving an embedded root changes two things: the rows in both tables, and the key and parent held
// by the container. They are undone separately, the rows by the transaction's abort and the
// container by UndoReparent, and the test checks that both end up at the old place.
TEST_F(Pinning, ReparentThenUndoGivesBackKeyAndParent) {
    CmsBPlusTable1* other = nullptr;
    ASSERT_EQ(volume->CreateDurableTableObject(&other, Ctx(), kObject + 1, kSchema, false, false),
              api::kOk);
    const uint64_t key = RowKey(90);
    std::vector<uint8_t> value(kRootLength, 0x11);
    const CmsRow row(&key, 8, value.data(), kRootLength);
    ASSERT_EQ(table->InsertRow(Ctx(), &row, 90, 0), api::kOk);
    // Commits the second table together with the row, so the abort further down takes back the
    // move and nothing before it.
    ASSERT_EQ(Ctx()->Commit(false), api::kOk);

    CmsEmbeddedContainer* container = nullptr;
    ASSERT_EQ(CmsEmbeddedContainer::Create(volume, table,
                                           CmsKey{8, reinterpret_cast<const uint8_t*>(&key)},
                                           kRootLength, &container),
              api::kOk);
    const uint64_t newKey = RowKey(91);
    SmsReparentUndoRecord1 undo = {};
    ASSERT_EQ(container->Reparent(Ctx(), nullptr, &undo, other,
                                  CmsKey{8, reinterpret_cast<const uint8_t*>(&newKey)}),
              api::kOk)
        << services.Lines();
    EXPECT_EQ(container->GetParent(), other);
    EXPECT_EQ(std::memcmp(container->GetKey().Data, &newKey, 8), 0);
    EXPECT_EQ(undo.OldParent, table);
    EXPECT_EQ(std::memcmp(undo.OldKey, &key, 8), 0);
    CmsRowWithBuffer found(services.mm);
    const CmsRow newRow(&newKey, 8, nullptr, 0);
    ASSERT_EQ(other->FindRow(Ctx(), &newRow, &found, 0), api::kOk);
    EXPECT_EQ(found.Row.ValueLength, kRootLength);
    // The fill byte shows that the row's content moved along, not just a row of the right length.
    EXPECT_EQ(found.Row.Value[0], 0x11);
    const CmsRow oldRow(&key, 8, nullptr, 0);
    EXPECT_EQ(table->FindRow(Ctx(), &oldRow, &found, 0), api::kNtNotFound);

    // The rows come back with the transaction's abort, key and parent with
    // the payload.
    // The container's reference on the new parent goes with the undo.
    const int32_t heldOnOther = other->RefCount();
    // Has to be paired with the abort below. Either one alone would leave the container naming a
    // table and key where its row is not.
    container->UndoReparent(undo);
    EXPECT_EQ(other->RefCount(), heldOnOther - 1);
    EXPECT_EQ(Ctx()->Abort(), api::kOk);
    EXPECT_EQ(container->GetParent(), table);
    EXPECT_EQ(std::memcmp(container->GetKey().Data, &key, 8), 0);
    EXPECT_EQ(table->FindRow(Ctx(), &oldRow, &found, 0), api::kOk);
    EXPECT_EQ(other->FindRow(Ctx(), &newRow, &found, 0), api::kNtNotFound);
    found.FreeBuffer();
    EXPECT_EQ(Ctx()->Commit(false), api::kOk);
    container->Release();
    // TearDown writes out the fixture's own table alone, so this second one has its tree updated
    // and committed here before it is released.
    EXPECT_EQ(other->UpdateBoundTrees(Ctx(), nullptr, 3, nullptr), api::kOk);
    EXPECT_EQ(Ctx()->Commit(false), api::kOk);
    other->Release();
}

// A child table's root lives in its parent's row: the container finds the
// child's node header in the parent's page by searching for its row.
TEST_F(Pinning, EmbeddedRootHeaderIsFoundInTheParentsPage) {
    const uint64_t key = RowKey(120);
    const CmsKey childKey{8, reinterpret_cast<const uint8_t*>(&key)};
    // Child tables take their schema from the file system's list; one of
    // small embedded roots stands in for it here.
    constexpr uint32_t kChildSchema = 0x110;
    // Registered only if it is not there yet, so unlike in SetUp no collision can be the answer.
    if (volume->GetSchemaTable()->Find(kChildSchema) == nullptr) {
        const SmsSchemaAndProperty1 childRecord =
            Refs1BuiltInSchema(1, 2, 0, 0x200, 0, 0, 0x4000, 0x1000, 0);
        ASSERT_EQ(volume->GetSchemaTable()->RegisterSchema(Ctx(), kChildSchema, &childRecord),
                  api::kOk);
    }
    CmsBPlusTable1* child = nullptr;
    ASSERT_EQ(volume->CreateDurableChildTable(&child, Ctx(), table, &childKey, false, false),
              api::kOk)
        << services.Lines();
    const uint64_t childRow = 7;
    const uint8_t value[8] = {7};
    const CmsRow row(&childRow, 8, value, sizeof(value));
    ASSERT_EQ(child->InsertRow(Ctx(), &row, 90, 0), api::kOk) << services.Lines();
    ASSERT_EQ(Ctx()->Commit(false), api::kOk);

    auto* container = static_cast<CmsEmbeddedContainer*>(child->Container());
    ASSERT_NE(container, nullptr);
    SmsIndexRoot1* root = nullptr;
    SmsPage1* page = nullptr;
    ASSERT_EQ(container->PinRoot(Ctx(), child, &root, 0, &page), api::kOk);
    ASSERT_NE(page, nullptr);
    // The pinned page belongs to the parent's tree and not to this container, which is what makes
    // FindIndexHeaderInPage look for the row instead of reading a root from the start of the page.
    EXPECT_NE(page->Owner, container);
    SmsIndexHeader1* header = nullptr;
    EXPECT_EQ(container->FindIndexHeaderInPage(Ctx(), page, child->PropertyDef()->RootId, &header),
              api::kOk)
        << services.Lines();
    EXPECT_EQ(header, root->Node());
    // Another table's root id is not in the row.
    EXPECT_EQ(container->FindIndexHeaderInPage(Ctx(), page,
                                               uint16_t(child->PropertyDef()->RootId + 1), &header),
              api::kNtFileCorrupt);
    EXPECT_EQ(header, nullptr);
    // Covers both lookups above: the one that failed must return its search stack as well.
    EXPECT_EQ(Ctx()->StacksLent(), 0u);
    page->Unpin(Ctx(), 3);
    EXPECT_EQ(Ctx()->Commit(false), api::kOk);
    EXPECT_EQ(child->UpdateBoundTrees(Ctx(), nullptr, 3, nullptr), api::kOk);
    EXPECT_EQ(Ctx()->Commit(false), api::kOk);
    child->Release();
}

// Needs a volume object, but neither a device nor a start, because the containers and the page
// table are used without any reading or writing. That is also why it ends with Destroy and no
// Shutdown.
TEST(CowRoot, NewRootBlobAndStoredReferences) {
    refs1_test::EngineServices services;
    CFileSystemRefs1* volume =
        CFileSystemRefs1::Create(services.mm, services.strings, nullptr, services.log);
    ASSERT_NE(volume, nullptr);
    CmsCowRootContainer* fresh = nullptr;
    // Without a stored reference the container starts from the given address, 0x44, and fills in a
    // blob of type 2 whose checksum bytes are still zero.
    ASSERT_EQ(CmsCowRootContainer::Create(volume, nullptr, 0x44, 1, &fresh), api::kOk);
    const LcnWithChecksum1* record = fresh->GetObjectRecord();
    EXPECT_EQ(record->Lcn, 0x44u);
    EXPECT_EQ(record->Blob.ChecksumType, 2);
    EXPECT_EQ(record->Blob.ChecksumOffset, 8);
    EXPECT_EQ(record->Blob.ChecksumLength, 8u);
    const auto* bytes = reinterpret_cast<const uint8_t*>(record);
    for (int i = 16; i < 32; ++i)
        EXPECT_EQ(bytes[i], 0) << i;
    EXPECT_EQ(fresh->GetFlags(), kContainerCopyOnWrite);
    EXPECT_FALSE(fresh->PinnedOnce());

    uint8_t stored[32] = {};
    const uint64_t lcn = 0x1234;
    std::memcpy(stored, &lcn, 8);
    // The offset counts from the start of the blob: 8 for the blob plus 8 gives byte 16 of the
    // record, where the checksum is copied below. Address, blob and checksum make up the 24 bytes
    // compared afterwards.
    const SmsChecksumBlob blob = {0, 2, 8, 8};
    std::memcpy(stored + 8, &blob, 8);
    const uint64_t crc = 0x1122334455667788;
    std::memcpy(stored + 16, &crc, 8);
    CmsCowRootContainer* opened = nullptr;
    ASSERT_EQ(CmsCowRootContainer::Create(volume, reinterpret_cast<LcnWithChecksum1*>(stored), 0, 1,
                                          &opened),
              api::kOk);
    EXPECT_EQ(opened->GetRootLcn(), 0x1234u);
    EXPECT_EQ(std::memcmp(opened->GetObjectRecord(), stored, 24), 0);

    // Damaged references are refused before anything is copied.
    const SmsChecksumBlob bad[] = {{0, 9, 8, 8}, {0, 2, 8, 64}, {0, 2, 2, 8}};
    for (const auto& b : bad) {
        std::memcpy(stored + 8, &b, 8);
        CmsCowRootContainer* none = reinterpret_cast<CmsCowRootContainer*>(1);
        EXPECT_EQ(CmsCowRootContainer::Create(volume, reinterpret_cast<LcnWithChecksum1*>(stored),
                                              0, 1, &none),
                  api::kNtFileCorrupt);
        EXPECT_EQ(none, nullptr);
    }
    // The node header a page's bucket names is checked against the page.
    CmsPageTable1 pages;
    pages.Init(services.mm);
    SmsPage1* page = pages.Insert(nullptr, 0x44, 1);
    ASSERT_NE(page, nullptr);
    page->Buffer = static_cast<uint8_t*>(services.mm->Malloc(kRefs1BlockSize, api::kMallocZero));
    ASSERT_NE(page->Buffer, nullptr);
    std::memset(page->Buffer, 0, kRefs1BlockSize);
    // The node header lies at 48 plus this word and needs 32 bytes inside the block. With
    // 16384-byte blocks, 16304 leaves exactly 32 and passes, while 16305 leaves 31 and fails.
    // 0xFFFFFFFF would wrap to 47 if added in 32 bits and look like a place inside the page, so it
    // must be refused.
    const struct {
        uint32_t firstWord;
        Result status;
    } words[] = {
        {8, api::kOk},
        {kRefs1BlockSize, api::kNtCorruptTable},
        {kRefs1BlockSize - 48 - 31, api::kNtCorruptTable},
        {kRefs1BlockSize - 48 - 32, api::kOk},
        {2, api::kNtCorruptTable},
        {0xFFFFFFFFu, api::kNtCorruptTable},
    };
    for (const auto& w : words) {
        SCOPED_TRACE(w.firstWord);
        // Overwrites the word right behind the 48-byte page header, which the lookup adds to find
        // the node header.
        std::memcpy(page->Buffer + 48, &w.firstWord, 4);
        SmsIndexHeader1* header = reinterpret_cast<SmsIndexHeader1*>(1);
        EXPECT_EQ(fresh->FindIndexHeaderInPage(nullptr, page, 1, &header), w.status);
        if (w.status == api::kOk) {
            EXPECT_EQ(reinterpret_cast<uint8_t*>(header), page->Buffer + 48 + w.firstWord);
        } else {
            EXPECT_EQ(header, nullptr);
        }
    }
    // A page of another container without this table's root.
    page->Owner = opened;
    // The page still holds 0xFFFFFFFF from the last case, which gave kNtCorruptTable while the
    // page had no other owner. The different status now shows that ownership is looked at before
    // that word is used.
    SmsIndexHeader1* header = nullptr;
    EXPECT_EQ(fresh->FindIndexHeaderInPage(nullptr, page, 5, &header), api::kNtFileCorrupt);
    // The page's Owner points at opened, so the pages go before the containers are released.
    pages.DeleteAll();

    fresh->Release();
    opened->Release();
    volume->Destroy();
}

}  // namespace
