// The volume's pins: new pages, reading and verifying against a parent's
// blob, the cached-only and no-read pins, copy on write with its undo
// records, full disks and pages past the volume; for both cluster sizes.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <vector>

#include "vozd/src/refs/refs3/refs3_bindable.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_cache.h"
#include "vozd/src/refs/refs3/refs3_hash.h"
#include "vozd/src/refs/refs3/refs3_page.h"
#include "vozd/src/refs/refs3/refs3_root.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/refs3_kit.h"

namespace {

using namespace VOZD;
using refs3_test::Volume;
using refs3_test::VolumeOptions;

// Puts the value together byte by byte, lowest first, so neither host byte order nor alignment
// matters: bytes 02 00 00 00 give 2. The casts before the shifts keep a high top byte out of the
// sign bit of an int.
uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A table over the kit's volume with a page table of its own; the volume
// outlives it.
struct TestTable {
    // A constructor cannot use the ASSERT macros, which return from the function, so the result
    // goes into `status` for the test to assert. When the composite cannot be made, `table` stays
    // null and the destructor has nothing to release.
    explicit TestTable(Volume& volume) : v(volume) {
        CmsCowRootComposite* composite = nullptr;
        status = CmsCowRootComposite::Create(v.fs, nullptr, LcnTuple{},
                                             v.fs->GetClustersPerMetadataPage(), &composite);
        if (status != api::kOk) {
            return;
        }
        table = new (static_cast<api::IBaseMemoryManager*>(v.services.mm))
            CmsBPlusTable(nullptr, composite, nullptr, false, 0, nullptr, nullptr);
        // Gives back the reference that came from Create. From here on the test reaches the
        // composite only through the table.
        composite->Release();
        // The same identifier goes into the headers PageImage formats, so a page written straight
        // to disk carries the identity of the table that later pins it.
        const SmsBigIdentifier id = {0x600, 0};
        status = table->InitializeForCreateIndex(v.ctx, &id, 0, nullptr);
    }
    // Two holds have to go, in this order: the bindable's list of dirty tables is emptied first,
    // then the reference from construction is dropped. With Release alone, the queued update would
    // keep the table alive after the fixture is gone.
    ~TestTable() {
        if (table == nullptr) {
            return;
        }
        // The queued tree update holds the table; no checkpoint runs here.
        if (SmsBindable* bound = table->Bindable()) {
            bound->m_dirtyTables.Clear(v.services.mm);
        }
        table->Release();
    }
    // Each call fills a new view from the table as it stands, so a test that alters its view or
    // wants to see later changes asks for another one.
    SmsView View() const {
        SmsView view;
        table->FillView(v.ctx, &view, kRefs3ViewLevelUnknown);
        return view;
    }
    // Looks the page up by its first cluster only, so tuples that differ just in later clusters
    // share one key. A null answer means there is no entry. The tests give back no pin for what
    // this returns, so they hold one of their own or touch the page only while it is still in the
    // table.
    SmsPage* Cached(const LcnTuple& tuple) const {
        return reinterpret_cast<SmsPage*>(table->CacheInfo()->PageTable->Find(tuple.Lcn[0]));
    }

    Volume& v;
    CmsBPlusTable* table = nullptr;
    api::Result status = api::kOk;
};

// The cluster count shrinks as the cluster grows, which keeps both volumes small: 2048 clusters of
// 4 KiB make 8 MiB, and 256 clusters of 64 KiB make 16 MiB. Tests that name clusters directly have
// far fewer numbers to choose from in the second case.
VolumeOptions Options(uint32_t clusterSize) {
    VolumeOptions o;
    o.clusterSize = clusterSize;
    o.clusters = clusterSize == 4096 ? 2048 : 256;
    return o;
}

// A page image at the tuple as the volume formats it, with an empty body.
std::vector<uint8_t> PageImage(Volume& v, const LcnTuple& tuple, uint8_t fill) {
    // The fill goes in first and the header and the first four body bytes are laid over it. Two
    // images for one tuple with different fills therefore have the same header and differ in the
    // rest of the body, which gives them different checksums.
    std::vector<uint8_t> image(v.fs->GetMetadataPageSize(), fill);
    const SmsBigIdentifier id = {0x600, 0};
    v.fs->FormatPageHeader(reinterpret_cast<SmsPageHeader*>(image.data()), tuple,
                           kRefs3SignatureBTable, &id);
    // The length is given as 4 because the literal holds zero bytes; the body then starts with the
    // little-endian value 8.
    std::memcpy(image.data() + kRefs3PageHeaderSize, "\x08\0\0\0", 4);
    return image;
}

// Cluster i of the image goes to the place Lcn[i] names, so the page may be scattered: for the
// tuple 40, 43, 46, 49 with 4 KiB clusters, image bytes 8192 to 12287 land at byte 46 * 4096. The
// bytes go through the kit's WriteBytes and not through a call on `v.fs`, a difference the test of
// kept pages depends on.
void WriteImage(Volume& v, const LcnTuple& tuple, const std::vector<uint8_t>& image) {
    const uint32_t cluster = v.fs->GetClusterSize();
    for (uint32_t i = 0; i < v.fs->GetClustersPerMetadataPage(); ++i) {
        v.WriteBytes(tuple.Lcn[i] * cluster, image.data() + size_t{i} * cluster, cluster);
    }
}

// A tuple of scattered clusters on 4 KiB volumes, one cluster on 64 KiB ones.
LcnTuple DiskTuple(Volume& v, uint64_t first) {
    LcnTuple tuple = {};
    for (uint32_t i = 0; i < v.fs->GetClustersPerMetadataPage(); ++i) {
        // With `first` 40 a page of four clusters gets 40, 43, 46 and 49, and a page of one
        // cluster gets 40 alone.
        tuple.Lcn[i] = first + 3 * i;
    }
    // Takes the whole span of twelve clusters, gaps included, for either cluster size. Pages the
    // allocator places later then stay clear of this one, and callers that want several tuples
    // must space them by at least 12.
    v.allocator->MarkAllocated(first, 3 * 4);
    return tuple;
}

// The parameter is the cluster size, so each TEST_P runs once with pages of several clusters and
// once with pages of a single one.
class Refs3VolumePins : public ::testing::TestWithParam<uint32_t> {};

// An empty tuple without a checksum blob asks the pin for a new page: it allocates the clusters,
// formats the header in memory and records the undo. The test checks each of these results, then
// aborts and expects the entry to be gone.
TEST_P(Refs3VolumePins, NewPageIsCreatedNotReadAndAbortTakesItBack) {
    Volume v(Options(GetParam()));
    ASSERT_TRUE(v.ok());
    TestTable t(v);
    ASSERT_EQ(t.status, api::kOk);
    // One bit stands for one cluster, so 64 bytes cover clusters 0 to 511. The map starts at zero,
    // and any bit set later shows a read. It has to be unhooked from the volume before the vector
    // goes away.
    std::vector<uint8_t> readMap(64, 0);
    v.fs->SetMetadataReadMap(readMap.data());
    const uint32_t undoBefore = v.ctx->UndoCount();

    SmsView view = t.View();
    LcnTuple tuple = {};
    SmsPageHeader* header = nullptr;
    SmsPage* page = nullptr;
    ASSERT_EQ(v.fs->PinCommon(v.ctx, &view, &tuple, v.fs->GetClustersPerMetadataPage(),
                              kRefs3PinWrite | kRefs3PinWriteIntent, nullptr, &header, nullptr,
                              &page, nullptr, nullptr),
              api::kOk);
    ASSERT_NE(page, nullptr);
    // The allocator laid the clusters into the tuple; the rest stay 0.
    for (uint32_t i = 0; i < 4; ++i) {
        if (i < v.fs->GetClustersPerMetadataPage()) {
            EXPECT_NE(tuple.Lcn[i], 0u);
            EXPECT_TRUE(v.allocator->IsAllocated(tuple.Lcn[i]));
        } else {
            EXPECT_EQ(tuple.Lcn[i], 0u);
        }
    }
    EXPECT_TRUE(page->Tuple == tuple);
    // The header handed out is the start of the page's own buffer and not a copy, so writes
    // through it change the page.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(header), page->Buffer);
    EXPECT_EQ(std::memcmp(header, "MSB+", 4), 0);
    // The format version is the little-endian number at bytes 4 to 7, the field whose low byte the
    // bad-page test changes to 3.
    EXPECT_EQ(Le32(page->Buffer + 4), 2u);
    EXPECT_TRUE(header->Tuple == tuple);
    EXPECT_EQ(header->VolumeSignature, v.options.volumeSignature);
    EXPECT_EQ(header->ObjectIdLow, 0x600u);
    // Zeroed body, valid contents, marked new; nothing was read.
    EXPECT_EQ(page->Buffer[kRefs3PageHeaderSize], 0);
    EXPECT_EQ(page->Flags & (kRefs3PageLoaded | kRefs3PageValid),
              kRefs3PageLoaded | kRefs3PageValid);
    // Comparing the masked flags with the whole mask requires every bit of it to be set; a test
    // for nonzero would accept just one.
    EXPECT_EQ(page->Flags & kRefs3PageNewFlags, kRefs3PageNewFlags);
    EXPECT_EQ(readMap, std::vector<uint8_t>(64, 0));
    EXPECT_EQ(t.Cached(tuple), page);
    EXPECT_NE(page->Flags & kRefs3PageStationary, 0u) << "its container is held";
    EXPECT_GT(v.container->StationaryHolds(), 0);
    EXPECT_GT(v.ctx->UndoCount(), undoBefore);
    bool sawNewPage = false;
    // The list is searched to its end because the pin may leave other records as well; what counts
    // is one for a new page whose first page pointer is this page.
    for (SmsUndoRecord* r = v.ctx->UndoList; r != nullptr; r = r->Next) {
        sawNewPage |= r->Operation == kRefs3UndoNewPage && r->Pages[0] == page;
    }
    EXPECT_TRUE(sawNewPage);

    // The pin goes back before the abort, which is to remove the entry. After the abort only the
    // tuple is used for the lookup, since `page` may no longer point at a live object.
    page->Unpin(v.ctx, kRefs3UnpinCount | kRefs3UnpinDrop);
    EXPECT_EQ(v.ctx->Abort(), api::kOk);
    EXPECT_EQ(t.Cached(tuple), nullptr) << "the aborted page left the page table";
    v.fs->SetMetadataReadMap(nullptr);
}

// The first pin has to read the page, check it against the parent's blob and set its bit in the
// read map. The second pin on the same table has to return the same object with one more pin and
// leave the map empty.
TEST_P(Refs3VolumePins, PinReadsOnceAndVerifiesAgainstTheBlob) {
    Volume v(Options(GetParam()));
    ASSERT_TRUE(v.ok());
    const uint32_t pageBytes = v.fs->GetMetadataPageSize();
    const uint32_t clusters = v.fs->GetClustersPerMetadataPage();
    const LcnTuple tuple = DiskTuple(v, 40);
    const std::vector<uint8_t> image = PageImage(v, tuple, 0x3C);
    WriteImage(v, tuple, image);

    // Both checksum kinds run over the same clusters. Each round builds its own table with an
    // empty page table, so the entry of the round before cannot answer the first pin.
    for (uint8_t kind : {uint8_t{1}, uint8_t{2}}) {
        SCOPED_TRACE(int(kind));
        const std::vector<uint8_t> blob = v.PageBlob(image.data(), pageBytes, kind);
        ASSERT_FALSE(blob.empty());
        TestTable t(v);
        ASSERT_EQ(t.status, api::kOk);
        std::vector<uint8_t> readMap(64, 0);
        v.fs->SetMetadataReadMap(readMap.data());
        SmsView view = t.View();
        SmsPageHeader* header = nullptr;
        SmsPage* page = nullptr;
        ASSERT_EQ(v.fs->PinSinglePage(v.ctx, &view, tuple, clusters, 0,
                                      reinterpret_cast<const SmsChecksumBlob*>(blob.data()),
                                      &header, &page),
                  api::kOk);
        EXPECT_EQ(std::memcmp(page->Buffer, image.data(), pageBytes), 0);
        EXPECT_TRUE(page->RealTuple == tuple) << "the identity container";
        // The bit for cluster n is bit n mod 8 of byte n / 8: for cluster 40 that is bit 0 of byte
        // 5.
        EXPECT_NE(readMap[tuple.Lcn[0] >> 3] & (1u << (tuple.Lcn[0] & 7)), 0);
        // Pinned again: no second read.
        std::fill(readMap.begin(), readMap.end(), 0);
        SmsPage* again = nullptr;
        ASSERT_EQ(v.fs->PinSinglePage(v.ctx, &view, tuple, clusters, 0,
                                      reinterpret_cast<const SmsChecksumBlob*>(blob.data()),
                                      nullptr, &again),
                  api::kOk);
        EXPECT_EQ(again, page);
        // Two pins on one object, so two Unpin calls follow; with fewer the page would stay pinned
        // when its table goes.
        EXPECT_EQ(page->Pins, 2u);
        EXPECT_EQ(readMap, std::vector<uint8_t>(64, 0));
        page->Unpin(v.ctx, kRefs3UnpinCount | kRefs3UnpinDrop);
        page->Unpin(v.ctx, kRefs3UnpinCount | kRefs3UnpinDrop);
        v.fs->SetMetadataReadMap(nullptr);
    }
}

// A page verified once is kept past its table object, but only for the
// same clusters and checksums: a write through the volume over its clusters
// forgets it, so the old reference then fails on the new bytes, and the
// new reference reads them.
TEST_P(Refs3VolumePins, KeptPagesNeverOutliveAWriteOverThem) {
    Volume v(Options(GetParam()));
    ASSERT_TRUE(v.ok());
    const uint32_t pageBytes = v.fs->GetMetadataPageSize();
    const uint32_t clusters = v.fs->GetClustersPerMetadataPage();
    LcnTuple tuple = {};
    for (uint32_t i = 0; i < clusters; ++i) {
        tuple.Lcn[i] = 80 + i;
    }
    // Marks exactly the page's own clusters, which lie side by side here: 80 to 83 with small
    // clusters, 80 alone with large ones.
    v.allocator->MarkAllocated(80, clusters);
    const std::vector<uint8_t> image = PageImage(v, tuple, 0x3C);
    WriteImage(v, tuple, image);
    const std::vector<uint8_t> blob = v.PageBlob(image.data(), pageBytes);
    ASSERT_FALSE(blob.empty());
    // Pins `reference` in a table of its own; the table goes afterwards.
    auto pin = [&](const std::vector<uint8_t>& reference, std::vector<uint8_t>* bytes) {
        TestTable t(v);
        EXPECT_EQ(t.status, api::kOk);
        SmsView view = t.View();
        SmsPage* page = nullptr;
        const api::Result r = v.fs->PinSinglePage(
            v.ctx, &view, tuple, clusters, 0,
            reinterpret_cast<const SmsChecksumBlob*>(reference.data()), nullptr, &page);
        if (r == api::kOk) {
            // The bytes are copied out while the pin is held, because page and table are both gone
            // once the lambda returns. A failed pin leaves `bytes` as it was.
            bytes->assign(page->Buffer, page->Buffer + pageBytes);
            page->Unpin(v.ctx, kRefs3UnpinCount | kRefs3UnpinDrop);
        }
        return r;
    };
    std::vector<uint8_t> got;
    ASSERT_EQ(pin(blob, &got), api::kOk);
    EXPECT_EQ(got, image);
    // The same reference through a second table with an empty page table: whether the bytes come
    // from the kept page or from disk, they must equal the image.
    ASSERT_EQ(pin(blob, &got), api::kOk);
    EXPECT_EQ(got, image);
    // A check's read map still learns of the page.
    std::vector<uint8_t> readMap(64, 0);
    v.fs->SetMetadataReadMap(readMap.data());
    ASSERT_EQ(pin(blob, &got), api::kOk);
    EXPECT_EQ(got, image);
    // The bit must be set even when the page was kept from an earlier pin, or a check that relies
    // on the map would take a page in use for one nobody refers to.
    EXPECT_NE(readMap[tuple.Lcn[0] >> 3] & (1u << (tuple.Lcn[0] & 7)), 0);
    v.fs->SetMetadataReadMap(nullptr);

    // Other bytes over the page's last cluster, written through the volume.
    const std::vector<uint8_t> other = PageImage(v, tuple, 0x5A);
    const uint32_t cluster = v.fs->GetClusterSize();
    const uint32_t last = clusters - 1;
    std::vector<uint8_t> newer = image;
    // With small clusters only bytes 12288 to 16383 change and the header remains that of `image`.
    // With large ones the single cluster is the whole page, header included, but `other` was
    // formatted for the same tuple, so the result is a valid page either way.
    std::memcpy(newer.data() + size_t{last} * cluster, other.data() + size_t{last} * cluster,
                cluster);
    uint64_t offset = tuple.Lcn[last] * cluster;
    // The write has to go through the volume, since that is what makes it forget the kept page. It
    // covers only the last cluster, so matching on the page's first cluster would not be enough:
    // with small clusters the page is looked up at 80 and the write hits 83.
    ASSERT_EQ(
        v.fs->ReadWriteBytes(offset, cluster, newer.data() + size_t{last} * cluster, RwCmdWrite),
        api::kOk);
    EXPECT_NE(pin(blob, &got), api::kOk) << "the old reference names bytes no longer there";
    // A blob made from the new bytes passes for the same tuple, which shows that the clusters are
    // still readable and only the old checksums were refused.
    const std::vector<uint8_t> newBlob = v.PageBlob(newer.data(), pageBytes);
    ASSERT_EQ(pin(newBlob, &got), api::kOk);
    EXPECT_EQ(got, newer);
}

// Every case must end in the same status with no page, no header and no entry in the page table.
// The cases differ in which check has to catch them: the checksum, a header field or the shape of
// the blob.
TEST_P(Refs3VolumePins, BadPagesFailTheirReadAndLeaveNothingCached) {
    Volume v(Options(GetParam()));
    ASSERT_TRUE(v.ok());
    const uint32_t pageBytes = v.fs->GetMetadataPageSize();
    const uint32_t clusters = v.fs->GetClustersPerMetadataPage();
    const LcnTuple tuple = DiskTuple(v, 40);
    const std::vector<uint8_t> good = PageImage(v, tuple, 0x3C);
    const std::vector<uint8_t> goodBlob = v.PageBlob(good.data(), pageBytes);

    // One way to spoil a page or its reference. `image` is what the blob is computed from, while
    // `at` and `blobDamage` apply afterwards, so a case can spoil the disk or the blob without
    // touching the other.
    struct Case {
        const char* what;
        size_t at;  // byte changed on disk after the blob was made (npos: none)
        std::vector<uint8_t> image;
        int blobDamage;  // 0 none, 1 too short for the page, 2 entries not behind its head
    };
    LcnTuple other = tuple;
    // The header will name cluster 41 first while the image is written at 40, so the page
    // describes a place where it does not lie.
    other.Lcn[0] += 1;
    std::vector<uint8_t> wrongTuple = PageImage(v, other, 0x3C);
    std::vector<uint8_t> wrongVersion = good;
    // Turns the version from 2 into 3 by changing the low byte of the field.
    wrongVersion[4] = 3;
    std::vector<uint8_t> wrongSignature = good;
    // Flipping a bit changes the byte whatever signature the volume was given; storing a fixed
    // value might happen to match it.
    wrongSignature[0x0C] ^= 1;
    std::vector<uint8_t> wrongMagic = good;
    wrongMagic[0] = 'N';
    const Case cases[] = {
        {"a changed body byte", 200, good, 0},
        {"another tuple", std::string::npos, wrongTuple, 0},
        {"another version", std::string::npos, wrongVersion, 0},
        {"another volume signature", std::string::npos, wrongSignature, 0},
        {"another page signature", std::string::npos, wrongMagic, 0},
        {"a blob too short for the page", std::string::npos, good, 1},
        {"a blob whose entries are not behind its head", std::string::npos, good, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The blob is computed from the case's own image, wrong header included. In the four
        // header cases the checksum therefore matches, and only the comparison of the header
        // fields can refuse the page.
        std::vector<uint8_t> blob = v.PageBlob(c.image.data(), pageBytes);
        if (c.blobDamage == 1) {
            // Leaves the blob's head and bytes in place but claims four bytes of checksums fewer
            // than a page of this size needs.
            reinterpret_cast<SmsChecksumBlob*>(blob.data())->ChecksumLength -= 4;
        } else if (c.blobDamage == 2) {
            reinterpret_cast<SmsChecksumBlob*>(blob.data())->ChecksumOffset = 200;
        }
        std::vector<uint8_t> disk = c.image;
        if (c.at != std::string::npos) {
            // Done on a copy after the blob was made, so disk and checksum disagree in exactly one
            // bit.
            disk[c.at] ^= 0x40;
        }
        WriteImage(v, tuple, disk);
        // A new table for each case, so the lookup below cannot find an entry left by an earlier
        // one.
        TestTable t(v);
        ASSERT_EQ(t.status, api::kOk);
        SmsView view = t.View();
        SmsPage* page = nullptr;
        SmsPageHeader* header = nullptr;
        EXPECT_EQ(v.fs->PinSinglePage(v.ctx, &view, tuple, clusters, 0,
                                      reinterpret_cast<const SmsChecksumBlob*>(blob.data()),
                                      &header, &page),
                  api::kErrInconsistent);
        EXPECT_EQ(page, nullptr);
        EXPECT_EQ(header, nullptr);
        EXPECT_EQ(t.Cached(tuple), nullptr);
        EXPECT_TRUE(v.services.Logged("fsrefs"));
    }
    // The good page still reads.
    WriteImage(v, tuple, good);
    // The same volume and clusters as in the failed cases, now with the good image and its blob:
    // the failures before must not stand in the way of a valid page.
    TestTable t(v);
    SmsView view = t.View();
    SmsPage* page = nullptr;
    ASSERT_EQ(v.fs->PinSinglePage(v.ctx, &view, tuple, clusters, 0,
                                  reinterpret_cast<const SmsChecksumBlob*>(goodBlob.data()),
                                  nullptr, &page),
              api::kOk);
    page->Unpin(v.ctx, kRefs3UnpinCount | kRefs3UnpinDrop);
}

// Cached-only pins answer from the page table alone, and the two forms report a miss with
// different statuses. A no-read pin makes an entry without contents, which a later cached-only pin
// can then find.
TEST_P(Refs3VolumePins, CachedOnlyAndNoReadPins) {
    Volume v(Options(GetParam()));
    ASSERT_TRUE(v.ok());
    TestTable t(v);
    ASSERT_EQ(t.status, api::kOk);
    const uint32_t clusters = v.fs->GetClustersPerMetadataPage();
    const LcnTuple tuple = DiskTuple(v, 60);
    SmsView view = t.View();
    SmsPage* page = nullptr;
    EXPECT_EQ(v.fs->PinSinglePage(v.ctx, &view, tuple, clusters, kRefs3PinCachedOnly, nullptr,
                                  nullptr, &page),
              api::kNtDeletePending);
    EXPECT_EQ(v.fs->PinSinglePage(v.ctx, &view, tuple, clusters, kRefs3PinCachedOnlyQuiet, nullptr,
                                  nullptr, &page),
              api::kNtNoneMapped);
    EXPECT_EQ(t.Cached(tuple), nullptr) << "no entry was made";
    // A no-read pin answers the page without contents, never read.
    ASSERT_EQ(v.fs->PinSinglePage(v.ctx, &view, tuple, clusters, kRefs3PinNoRead, nullptr, nullptr,
                                  &page),
              api::kOk);
    // An entry without contents has no buffer, so callers that pin this way must not go through
    // `Buffer` until the page has been loaded.
    EXPECT_EQ(page->Buffer, nullptr);
    EXPECT_EQ(page->Flags & kRefs3PageLoaded, 0u);
    EXPECT_EQ(t.Cached(tuple), page);
    // Now it is cached: the cached-only pin finds it.
    SmsPage* again = nullptr;
    // The no-read flag stays on because the entry still has no contents and no blob is passed to
    // check a read against.
    ASSERT_EQ(v.fs->PinSinglePage(v.ctx, &view, tuple, clusters,
                                  kRefs3PinCachedOnly | kRefs3PinNoRead, nullptr, nullptr, &again),
              api::kOk);
    EXPECT_EQ(again, page);
    again->Unpin(v.ctx, kRefs3UnpinCount | kRefs3UnpinDrop);
    page->Unpin(v.ctx, kRefs3UnpinCount | kRefs3UnpinDrop);
}

TEST_P(Refs3VolumePins, PagesPastTheVolumeAreNotRead) {
    Volume v(Options(GetParam()));
    ASSERT_TRUE(v.ok());
    TestTable t(v);
    const uint32_t clusters = v.fs->GetClustersPerMetadataPage();
    // The tuple in this image does not matter. The blob is there so that the pin has a reference
    // to work with and is refused for its clusters, not for a missing checksum.
    const std::vector<uint8_t> image = PageImage(v, LcnTuple{}, 0);
    const std::vector<uint8_t> blob = v.PageBlob(image.data(), v.fs->GetMetadataPageSize());
    LcnTuple tuple = {};
    for (uint32_t i = 0; i < clusters; ++i) {
        // With a count of 2048 this gives 2047, 2048, 2049 and 2050. The first cluster is still
        // valid, so a check of that one alone would let the page through.
        tuple.Lcn[i] = v.fs->GetClusterCount() - 1 + i;  // the last cluster, then beyond
    }
    if (clusters == 1) {
        // With one cluster the loop gave the last valid one, so the tuple is moved to the first
        // cluster past the end.
        tuple.Lcn[0] = v.fs->GetClusterCount();
    }
    SmsView view = t.View();
    SmsPage* page = nullptr;
    EXPECT_EQ(
        v.fs->PinSinglePage(v.ctx, &view, tuple, clusters, 0,
                            reinterpret_cast<const SmsChecksumBlob*>(blob.data()), nullptr, &page),
        api::kErrInvalid);
    EXPECT_EQ(page, nullptr);
    EXPECT_EQ(t.Cached(tuple), nullptr);
}

// A write pin of a clean page copies it to new clusters. On an ordinary
// table the copy runs in a top-level action of its own, so an abort of the
// transaction keeps it; on an allocator's own table (allocator without flag
// 0x8) no action is opened and the transaction's abort takes it back through
// undo operations 1 and 14.
TEST_P(Refs3VolumePins, CopyOnWriteGivesANewTupleWithItsUndoRecords) {
    // Each round has a volume of its own, since the allocator's table and the undo list would
    // otherwise carry over.
    for (bool allocatorTable : {false, true}) {
        SCOPED_TRACE(allocatorTable ? "allocator table" : "ordinary table");
        Volume v(Options(GetParam()));
        ASSERT_TRUE(v.ok());
        const uint32_t pageBytes = v.fs->GetMetadataPageSize();
        const uint32_t clusters = v.fs->GetClustersPerMetadataPage();
        const LcnTuple tuple = DiskTuple(v, 80);
        const std::vector<uint8_t> image = PageImage(v, tuple, 0x5D);
        WriteImage(v, tuple, image);
        const std::vector<uint8_t> blob = v.PageBlob(image.data(), pageBytes);
        TestTable t(v);
        ASSERT_EQ(t.status, api::kOk);
        if (allocatorTable) {
            // Makes the test's table the allocator's own, which is what decides whether the copy
            // gets a top-level action. It is set back to null at the end of the round, before the
            // table is destroyed, so the allocator does not keep a pointer to it.
            v.allocator->SetTable(t.table);
        }
        SmsView view = t.View();

        // The tuple is both input and output: it goes in as the place of the old page and comes
        // back as the place of the copy. `tuple` keeps the old place for the checks that follow.
        LcnTuple moved = tuple;
        SmsPageHeader* header = nullptr;
        SmsPageHeader* oldHeader = nullptr;
        SmsPage* page = nullptr;
        SmsPage* oldPage = nullptr;
        ASSERT_EQ(
            v.fs->PinCommon(v.ctx, &view, &moved, clusters, kRefs3PinWrite | kRefs3PinWriteIntent,
                            reinterpret_cast<const SmsChecksumBlob*>(blob.data()), &header,
                            &oldHeader, &page, &oldPage, nullptr),
            api::kOk);
        ASSERT_NE(page, nullptr);
        ASSERT_NE(oldPage, nullptr);
        EXPECT_NE(page, oldPage);
        EXPECT_FALSE(moved == tuple) << "the page moved";
        EXPECT_TRUE(page->Tuple == moved);
        EXPECT_TRUE(oldPage->Tuple == tuple);
        EXPECT_TRUE(header->Tuple == moved) << "the copy's header names its own clusters";
        EXPECT_TRUE(oldHeader->Tuple == tuple);
        // Only the part after the header is compared, because the copy's header has to name its
        // new clusters and so differs from the original.
        EXPECT_EQ(
            std::memcmp(page->Buffer + kRefs3PageHeaderSize, image.data() + kRefs3PageHeaderSize,
                        pageBytes - kRefs3PageHeaderSize),
            0);
        // Old page and copy point at each other: a reader goes from the old page to its successor,
        // and an undo can find its way back.
        EXPECT_EQ(oldPage->NewerCopy, page);
        EXPECT_EQ(page->OlderCopy, oldPage);
        EXPECT_NE(oldPage->Flags & kRefs3PageFreeCounted, 0u) << "reserved for free";
        // The pending mark stands only while a copy is being made, so it must be gone when the pin
        // returns.
        EXPECT_EQ(oldPage->Flags & kRefs3PageWritePending, 0u);
        bool sawCopy = false;
        bool sawNew = false;
        for (SmsUndoRecord* r = v.ctx->UndoList; r != nullptr; r = r->Next) {
            sawCopy |=
                r->Operation == kRefs3UndoCopyPage && r->Pages[0] == oldPage && r->Pages[1] == page;
            sawNew |= r->Operation == kRefs3UndoNewPage && r->Pages[0] == page;
        }
        // Checked in both directions: the allocator's table must have the two records in the
        // transaction's list, and the ordinary table must have neither.
        EXPECT_EQ(sawCopy, allocatorTable);
        EXPECT_EQ(sawNew, allocatorTable);
        // Counts the actions still handed out; zero means the one opened for the copy was given
        // back before the pin returned.
        EXPECT_EQ(v.ctx->TopLevelActionsLent(), 0u);

        // The copy is dirty in the view: a second write pin keeps it in place.
        LcnTuple again = moved;
        SmsPage* same = nullptr;
        // No blob is given and the old page is not asked for. The page is already this
        // transaction's own, so there is nothing to read and nothing to copy.
        ASSERT_EQ(v.fs->PinCommon(v.ctx, &view, &again, clusters, kRefs3PinWrite, nullptr, nullptr,
                                  nullptr, &same, nullptr, nullptr),
                  api::kOk);
        EXPECT_EQ(same, page);
        EXPECT_TRUE(again == moved);
        same->Unpin(v.ctx, kRefs3UnpinCount | kRefs3UnpinDrop);

        // By now the copy has had two pins, one from each write pin, and the old page one. All
        // three go back before the abort.
        page->Unpin(v.ctx, kRefs3UnpinCount | kRefs3UnpinDrop);
        oldPage->Unpin(v.ctx, kRefs3UnpinCount | kRefs3UnpinDrop);
        EXPECT_EQ(v.ctx->Abort(), api::kOk);
        if (allocatorTable) {
            EXPECT_EQ(t.Cached(moved), nullptr) << "the copy is gone";
            SmsPage* kept = t.Cached(tuple);
            // The old page may have left the page table with its last pin, so it is checked only
            // if an entry is still there.
            if (kept != nullptr) {
                EXPECT_EQ(kept->NewerCopy, nullptr);
                EXPECT_EQ(kept->Flags & 0x1000u, 0u) << "no longer write pinned";
            }
            v.allocator->SetTable(nullptr);
        } else {
            EXPECT_EQ(t.Cached(moved), page) << "the action's copy survives the abort";
            EXPECT_EQ(page->OlderCopy, oldPage);
        }
    }
}

// An allocator that refuses the request is met in the middle of making a new page. Tuple, undo
// list, free count and page table must all look as they did before the call.
TEST_P(Refs3VolumePins, FullDiskFailsTheNewPageCleanly) {
    Volume v(Options(GetParam()));
    ASSERT_TRUE(v.ok());
    TestTable t(v);
    ASSERT_EQ(t.status, api::kOk);
    const uint32_t undoBefore = v.ctx->UndoCount();
    const uint64_t freeBefore = v.allocator->GetFreeClusterCount();
    // Zero lets no allocation through, so the very first request for clusters fails although the
    // volume has free space.
    v.allocator->refuseAfter = 0;
    SmsView view = t.View();
    LcnTuple tuple = {};
    SmsPage* page = nullptr;
    EXPECT_EQ(v.fs->PinCommon(v.ctx, &view, &tuple, v.fs->GetClustersPerMetadataPage(),
                              kRefs3PinWrite, nullptr, nullptr, nullptr, &page, nullptr, nullptr),
              api::kNtDiskFull);
    EXPECT_EQ(page, nullptr);
    EXPECT_TRUE(tuple.IsEmpty());
    EXPECT_EQ(v.ctx->UndoCount(), undoBefore);
    EXPECT_EQ(v.allocator->GetFreeClusterCount(), freeBefore);
    EXPECT_EQ(t.table->CacheInfo()->PageTable->EntryCount(), 0u);
}

TEST_P(Refs3VolumePins, WrittenPagesReadBackAndPassTheirCheck) {
    Volume v(Options(GetParam()));
    ASSERT_TRUE(v.ok());
    const uint32_t pageBytes = v.fs->GetMetadataPageSize();
    const uint32_t clusters = v.fs->GetClustersPerMetadataPage();
    // Declared outside the block because the places must outlive the table that made the pages.
    // That table is gone before the read-back, so the second half works from the disk and new
    // tables.
    std::vector<LcnTuple> tuples;
    {
        TestTable t(v);
        ASSERT_EQ(t.status, api::kOk);
        SmsView view = t.View();
        for (int i = 0; i < 3; ++i) {
            LcnTuple tuple = {};
            SmsPage* page = nullptr;
            ASSERT_EQ(v.fs->PinCommon(v.ctx, &view, &tuple, clusters, kRefs3PinWrite, nullptr,
                                      nullptr, nullptr, &page, nullptr, nullptr),
                      api::kOk);
            // An empty bucket body, and a mark to find again.
            std::memcpy(page->Buffer + kRefs3PageHeaderSize, "\x08\0\0\0", 4);
            // The mark sits in the last byte of the last cluster, so a write that stopped short of
            // the page's end would show. The pages get A0, A1 and A2, which also tells them apart.
            page->Buffer[pageBytes - 1] = uint8_t(0xA0 + i);
            tuples.push_back(tuple);
            page->Unpin(v.ctx, kRefs3UnpinCount | kRefs3UnpinDrop);
        }
        uint32_t written = 0;
        // The pages were already unpinned; being dirty must keep them in the table until they are
        // written. The write comes before the commit, and the count shows that none of the three
        // was lost or written twice.
        ASSERT_EQ(v.WriteDirtyPages(t.table, &written), api::kOk);
        EXPECT_EQ(written, 3u);
        ASSERT_EQ(v.ctx->Commit(), api::kOk);
    }
    for (size_t i = 0; i < tuples.size(); ++i) {
        SCOPED_TRACE(i);
        std::vector<uint8_t> image(pageBytes);
        for (uint32_t c = 0; c < clusters; ++c) {
            // Read one cluster at a time, because the allocator need not have placed a page's
            // clusters side by side.
            const std::vector<uint8_t> bytes = v.ReadClusters(tuples[i].Lcn[c], 1);
            std::memcpy(image.data() + size_t{c} * v.fs->GetClusterSize(), bytes.data(),
                        bytes.size());
        }
        EXPECT_EQ(std::memcmp(image.data(), "MSB+", 4), 0);
        EXPECT_EQ(image[pageBytes - 1], 0xA0 + i);
        // Computed from the bytes found on disk and not from the page in memory, so the pin checks
        // what was really written.
        const std::vector<uint8_t> blob = v.PageBlob(image.data(), pageBytes);
        TestTable t(v);
        SmsView view = t.View();
        SmsPage* page = nullptr;
        ASSERT_EQ(v.fs->PinSinglePage(v.ctx, &view, tuples[i], clusters, 0,
                                      reinterpret_cast<const SmsChecksumBlob*>(blob.data()),
                                      nullptr, &page),
                  api::kOk);
        // Goes beyond the checksum and has the table look at the page itself, which is why each
        // body was given a valid empty start above.
        EXPECT_EQ(t.table->CheckPage(v.ctx, page), api::kOk);
        page->Unpin(v.ctx, kRefs3UnpinCount | kRefs3UnpinDrop);
    }
}

// The allocator's runs are laid out cluster by cluster: a page of four
// scattered clusters is written and read one cluster at each place.
TEST(Refs3VolumeScatteredPages, FourRunsMakeOneTupleReadAndWrittenInPlace) {
    Volume v(Options(4096));
    ASSERT_TRUE(v.ok());
    const uint64_t holes[4] = {100, 103, 107, 150};
    // Takes clusters 16 to 399, so that the four freed next are single free clusters with taken
    // ones on both sides.
    v.allocator->MarkAllocated(16, 400 - 16);
    for (uint64_t hole : holes) {
        const RANGE one = {hole, 1};
        ASSERT_EQ(v.allocator->FreeLcns(nullptr, &one, 1, 0, nullptr, nullptr), api::kOk);
    }
    // Comes before the page is made, because the freed clusters must be open to allocation by
    // then.
    v.allocator->Checkpoint();
    LcnTuple tuple = {};
    {
        TestTable t(v);
        ASSERT_EQ(t.status, api::kOk);
        SmsView view = t.View();
        SmsPage* page = nullptr;
        ASSERT_EQ(v.fs->PinCommon(v.ctx, &view, &tuple, 4, kRefs3PinWrite, nullptr, nullptr,
                                  nullptr, &page, nullptr, nullptr),
                  api::kOk);
        for (uint32_t i = 0; i < 4; ++i) {
            // The tuple must list the holes in rising order: four runs of one cluster become
            // Lcn[0] to Lcn[3].
            EXPECT_EQ(tuple.Lcn[i], holes[i]);
            // Marks the last byte of each cluster, at offsets 4095, 8191, 12287 and 16383. Reading
            // each hole later shows which part of the page landed there: cluster 107 must end in
            // C2.
            page->Buffer[i * 4096 + 4095] = uint8_t(0xC0 + i);
        }
        std::memcpy(page->Buffer + kRefs3PageHeaderSize, "\x08\0\0\0", 4);
        page->Unpin(v.ctx, kRefs3UnpinCount | kRefs3UnpinDrop);
        ASSERT_EQ(v.WriteDirtyPages(t.table), api::kOk);
        ASSERT_EQ(v.ctx->Commit(), api::kOk);
    }
    std::vector<uint8_t> image(16384);
    for (uint32_t i = 0; i < 4; ++i) {
        const std::vector<uint8_t> cluster = v.ReadClusters(holes[i], 1);
        EXPECT_EQ(cluster[4095], 0xC0 + i);
        std::memcpy(image.data() + i * 4096, cluster.data(), 4096);
    }
    const std::vector<uint8_t> blob = v.PageBlob(image.data(), 16384);
    TestTable t(v);
    SmsView view = t.View();
    SmsPage* page = nullptr;
    ASSERT_EQ(
        v.fs->PinSinglePage(v.ctx, &view, tuple, 4, 0,
                            reinterpret_cast<const SmsChecksumBlob*>(blob.data()), nullptr, &page),
        api::kOk);
    EXPECT_EQ(std::memcmp(page->Buffer, image.data(), image.size()), 0);
    page->Unpin(v.ctx, kRefs3UnpinCount | kRefs3UnpinDrop);
}

// The worker's answers for a cached page in each state it checks.
TEST_P(Refs3VolumePins, WorkerRefusesStalePagesWithTheRightRetry) {
    Volume v(Options(GetParam()));
    ASSERT_TRUE(v.ok());
    TestTable t(v);
    ASSERT_EQ(t.status, api::kOk);
    const uint32_t clusters = v.fs->GetClustersPerMetadataPage();
    // The first four flags set up the state of the page, view or volume before the worker is
    // called; the rest is the call's flags and the expected answer. `retry` tells the caller
    // whether trying again can help.
    struct Case {
        const char* what;
        uint32_t pageFlags;
        bool deleted;
        bool geometry;
        bool failedVolume;
        uint32_t pinFlags;
        api::Result status;
        bool retry;
    };
    // Deletion and old geometry each ask for a retry alone, but together they return the same
    // status with retry off. Status alone does not tell a caller what to do, so both values are
    // checked.
    const Case cases[] = {
        {"deleted in the view", 0, true, false, false, 0, api::kNtDeletePending, true},
        {"discarded", 0x100000, false, false, false, 0, api::kNtDeletePending, true},
        {"geometry out of date", 0, false, true, false, 0, api::kNtDeletePending, true},
        {"deleted, geometry out of date", 0, true, true, false, 0, api::kNtDeletePending, false},
        {"replaced", 0x10000, false, false, false, 0, api::kNtNotCapable, true},
        {"volume failed", 0, false, false, true, 0, api::kNtVolumeDismounted, false},
        {"write pin, volume failed", 0, false, false, true, kRefs3PinWritePin,
         api::kNtVolumeDismounted, false},
        {"fine, no read", 0, false, false, false, kRefs3PinNoRead, api::kOk, false},
    };
    uint64_t first = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LcnTuple tuple = DiskTuple(v, first);
        // Sixteen is more than the twelve clusters DiskTuple marks, so the tuples 100, 116, 132
        // and so on do not overlap.
        first += 16;
        SmsView view = t.View();
        SmsPage* page = nullptr;
        // A cached entry without contents, held by the test.
        ASSERT_EQ(v.fs->PinSinglePage(v.ctx, &view, tuple, clusters, kRefs3PinNoRead, nullptr,
                                      nullptr, &page),
                  api::kOk);
        page->Flags |= c.pageFlags;
        if (c.deleted) {
            // Uses the view's own generation, so that the deletion counts as having happened for
            // this view.
            page->DeletedGeneration = view.Generation;
        }
        // The third number is one more than the table's current geometry generation, so it cannot
        // match. The view keeps a pointer to the array, which therefore has to live until the call
        // is over.
        uint32_t snapshot[3] = {0, 0, t.table->GeometryGeneration() + 1};
        if (c.geometry) {
            view.Geometry = snapshot;
        }
        if (c.failedVolume) {
            v.fs->SetVolumeOptions(kRefs3OptionFailed);
        }
        uint16_t pins = 3;
        bool pending = true;
        // Starts as the opposite of the expected answer, so a worker that leaves it untouched
        // fails the check. `pending` starts as true for the same reason.
        bool retry = !c.retry;
        SmsPage* out = nullptr;
        // Any pointer that is not null will do: it is not dereferenced and only shows that the
        // worker clears the header even when it fails or has no contents to hand out.
        SmsPageHeader* header = reinterpret_cast<SmsPageHeader*>(&pins);
        EXPECT_EQ(v.fs->PinSinglePageWorker(v.ctx, &view, tuple, clusters, c.pinFlags, pins,
                                            nullptr, &header, &out, &pending, &retry, nullptr),
                  c.status);
        EXPECT_EQ(retry, c.retry);
        if (c.status == api::kOk) {
            EXPECT_EQ(out, page);
            EXPECT_EQ(pins, 3u);
            // The test's own pin and the three asked for make 4. The loop gives three back, and
            // the last goes at the end of the case.
            EXPECT_EQ(page->Pins, 4u);
            EXPECT_EQ(header, nullptr) << "no contents";
            for (int i = 0; i < 3; ++i) {
                page->Unpin(v.ctx, kRefs3UnpinCount | kRefs3UnpinDrop);
            }
        } else {
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(header, nullptr);
            EXPECT_FALSE(pending);
            EXPECT_EQ(page->Pins, 1u) << "every pin taken was given back";
            EXPECT_EQ(page->Flags & (kRefs3PageWritePending | 0x1000u), 0u)
                << "the write-pending mark was taken back";
        }
        // The faked state is removed before the last unpin, so the page goes through the normal
        // path, and the next case finds a working volume.
        v.fs->ClearVolumeOptions(kRefs3OptionFailed);
        page->DeletedGeneration = 0;
        page->Flags &= ~c.pageFlags;
        page->Unpin(v.ctx, kRefs3UnpinCount | kRefs3UnpinDrop);
    }
}

// A write pin of a page not dirty in the view marks it for the caller's
// copy and takes one pin whatever was asked; a chase follows a successor
// the view can see.
TEST_P(Refs3VolumePins, WritePinMarksAndChaseFollows) {
    Volume v(Options(GetParam()));
    ASSERT_TRUE(v.ok());
    TestTable t(v);
    ASSERT_EQ(t.status, api::kOk);
    const uint32_t clusters = v.fs->GetClustersPerMetadataPage();
    const LcnTuple tuple = DiskTuple(v, 100);
    SmsView view = t.View();
    SmsPage* page = nullptr;
    ASSERT_EQ(v.fs->PinSinglePage(v.ctx, &view, tuple, clusters, kRefs3PinNoRead, nullptr, nullptr,
                                  &page),
              api::kOk);
    // Two pins are asked for, but the count is passed by reference and comes back as 1: a page
    // about to be copied gives just one.
    uint16_t pins = 2;
    bool pending = false;
    SmsPage* out = nullptr;
    ASSERT_EQ(v.fs->PinSinglePageWorker(v.ctx, &view, tuple, clusters,
                                        kRefs3PinWritePin | kRefs3PinNoRead, pins, nullptr, nullptr,
                                        &out, &pending, nullptr, nullptr),
              api::kOk);
    // Tells the caller that the page is not writable yet and that it has to make the copy itself.
    EXPECT_TRUE(pending);
    EXPECT_EQ(pins, 1u);
    EXPECT_EQ(page->Pins, 2u);
    EXPECT_EQ(page->Flags & (kRefs3PageWritePending | 0x1000u), kRefs3PageWritePending | 0x1000u);
    // The test plays the caller but makes no copy, so it clears both marks by hand. Left set, they
    // would tell later pins that a copy is still under way.
    page->Flags &= ~(kRefs3PageWritePending | 0x1000u);
    out->Unpin(v.ctx, kRefs3UnpinCount | kRefs3UnpinDrop);

    // A new page at other clusters made the successor, visible in the view.
    LcnTuple next = {};
    SmsPage* successor = nullptr;
    // The empty tuple alone is enough to get a new page; no write flag is passed.
    ASSERT_EQ(v.fs->PinCommon(v.ctx, &view, &next, clusters, 0, nullptr, nullptr, nullptr,
                              &successor, nullptr, nullptr),
              api::kOk);
    // Sets the two links a copy on write would leave, without running one, so that only the chase
    // is under test.
    page->NewerCopy = successor;
    successor->OlderCopy = page;
    SmsPage* chased = nullptr;
    // The pin names the old tuple but has to return the successor, and the pin taken is on the
    // successor. The page at the named place gets none.
    ASSERT_EQ(v.fs->PinSinglePage(v.ctx, &view, tuple, clusters, kRefs3PinChase | kRefs3PinNoRead,
                                  nullptr, nullptr, &chased),
              api::kOk);
    EXPECT_EQ(chased, successor);
    chased->Unpin(v.ctx, kRefs3UnpinCount | kRefs3UnpinDrop);
    // The hand-made links are taken out before the pins and the abort, so that neither page is
    // released or undone while the other still points at it.
    page->NewerCopy = nullptr;
    successor->OlderCopy = nullptr;
    successor->Unpin(v.ctx, kRefs3UnpinCount | kRefs3UnpinDrop);
    page->Unpin(v.ctx, kRefs3UnpinCount | kRefs3UnpinDrop);
    EXPECT_EQ(v.ctx->Abort(), api::kOk);
}

// A page handed over brings the caller's pin: the worker takes it, clears
// the caller's slot and adds only the pins asked beyond it; on a failure it
// gives back the caller's pin too.
TEST_P(Refs3VolumePins, HandedOverPagesBringTheirPin) {
    Volume v(Options(GetParam()));
    ASSERT_TRUE(v.ok());
    TestTable t(v);
    ASSERT_EQ(t.status, api::kOk);
    const uint32_t clusters = v.fs->GetClustersPerMetadataPage();
    const LcnTuple tuple = DiskTuple(v, 300);
    SmsView view = t.View();
    SmsPage* page = nullptr;
    ASSERT_EQ(v.fs->PinSinglePage(v.ctx, &view, tuple, clusters, kRefs3PinNoRead, nullptr, nullptr,
                                  &page),
              api::kOk);
    // A second pin the test hands over.
    SmsPage* extra = nullptr;
    // The same tuple gives the same object, so `extra` equals `page` and the count is 2.
    ASSERT_EQ(v.fs->PinSinglePage(v.ctx, &view, tuple, clusters, kRefs3PinNoRead, nullptr, nullptr,
                                  &extra),
              api::kOk);
    ASSERT_EQ(page->Pins, 2u);
    SmsPage* handed = extra;
    uint16_t pins = 2;
    SmsPage* out = nullptr;
    // Two pins are asked for and one comes with the page, so the count rises only from 2 to 3.
    // Counting the handed pin again would give 4, and one pin would be left over.
    ASSERT_EQ(v.fs->PinSinglePageWorker(v.ctx, &view, tuple, clusters, kRefs3PinNoRead, pins,
                                        nullptr, nullptr, &out, nullptr, nullptr, &handed),
              api::kOk);
    EXPECT_EQ(handed, nullptr);
    EXPECT_EQ(out, page);
    EXPECT_EQ(page->Pins, 3u) << "the caller's pin and one more";
    out->Unpin(v.ctx, kRefs3UnpinCount | kRefs3UnpinDrop);
    out->Unpin(v.ctx, kRefs3UnpinCount | kRefs3UnpinDrop);
    // Handed over to a pin that fails: the caller's pin goes too.
    ASSERT_EQ(page->Pins, 1u);
    // This is the last pin, so the test gives up its hold on the page. Once the worker has failed,
    // only the tuple is used, because the object may be gone.
    handed = page;
    v.fs->SetVolumeOptions(kRefs3OptionFailed);  // the read it needs is refused
    pins = 1;
    // Without the no-read flag the pin needs the contents, which the entry does not have, so it
    // must read and meets the failed volume.
    EXPECT_EQ(v.fs->PinSinglePageWorker(v.ctx, &view, tuple, clusters, 0, pins, nullptr, nullptr,
                                        &out, nullptr, nullptr, &handed),
              api::kNtVolumeDismounted);
    v.fs->ClearVolumeOptions(kRefs3OptionFailed);
    EXPECT_EQ(handed, nullptr);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(t.Cached(tuple), nullptr) << "its last pin went: the clean page left the table";
}

// Memory refused at each allocation in turn: a new page's pin and a read
// fail with kErrNoMemory and leave no entry, no clusters and no undo record.
TEST_P(Refs3VolumePins, OutOfMemoryAtEveryStepLeavesNothingBehind) {
    // Raises the number of allowed allocations by one until the pin succeeds, first for a new page
    // and then for a read. Each failure on the way stops at a later step and must undo all the
    // steps before it.
    Volume v(Options(GetParam()));
    ASSERT_TRUE(v.ok());
    const uint32_t pageBytes = v.fs->GetMetadataPageSize();
    const uint32_t clusters = v.fs->GetClustersPerMetadataPage();
    const LcnTuple onDisk = DiskTuple(v, 200);
    const std::vector<uint8_t> image = PageImage(v, onDisk, 0x2E);
    WriteImage(v, onDisk, image);
    const std::vector<uint8_t> blob = v.PageBlob(image.data(), pageBytes);
    TestTable t(v);
    ASSERT_EQ(t.status, api::kOk);
    for (bool read : {false, true}) {
        SCOPED_TRACE(read ? "read" : "new page");
        bool done = false;
        // An allowance of 0 refuses the first allocation, 1 lets one through and refuses the
        // second, and so on. The limit of 64 only keeps the loop from running on; reaching it
        // without success fails the check after the loop.
        for (int64_t allow = 0; allow < 64 && !done; ++allow) {
            SCOPED_TRACE(allow);
            // The starting values are taken anew in each round, because a successful pin changes
            // them: the new page from the first half is still there when the reads begin.
            const uint64_t freeBefore = v.allocator->GetFreeClusterCount();
            const uint32_t undoBefore = v.ctx->UndoCount();
            const uint32_t entriesBefore = t.table->CacheInfo()->PageTable->EntryCount();
            SmsView view = t.View();
            LcnTuple tuple = read ? onDisk : LcnTuple{};
            SmsPage* page = nullptr;
            v.memory.allow = allow;
            const api::Result status = v.fs->PinCommon(
                v.ctx, &view, &tuple, clusters, read ? 0 : kRefs3PinWrite,
                read ? reinterpret_cast<const SmsChecksumBlob*>(blob.data()) : nullptr, nullptr,
                nullptr, &page, nullptr, nullptr);
            // The limit is lifted right after the pin, so that the unpin and the next round's view
            // are not refused memory.
            v.memory.allow = -1;
            if (status == api::kOk) {
                done = true;
                // Success with no allocation allowed would mean that the limit had not been
                // applied to the pin at all.
                EXPECT_GT(allow, 0);
                page->Unpin(v.ctx, kRefs3UnpinCount | kRefs3UnpinDrop);
                continue;
            }
            EXPECT_EQ(status, api::kErrNoMemory);
            EXPECT_EQ(page, nullptr);
            // The tuple is an in and out argument, so a failed pin must hand it back unchanged:
            // empty for a new page, the disk location for a read.
            EXPECT_TRUE(tuple == (read ? onDisk : LcnTuple{}));
            EXPECT_EQ(v.allocator->GetFreeClusterCount(), freeBefore);
            EXPECT_EQ(v.ctx->UndoCount(), undoBefore);
            EXPECT_EQ(t.table->CacheInfo()->PageTable->EntryCount(), entriesBefore);
        }
        EXPECT_TRUE(done);
    }
    // The new page was made in this transaction and is still in its undo list; the abort takes it
    // back.
    EXPECT_EQ(v.ctx->Abort(), api::kOk);
}

INSTANTIATE_TEST_SUITE_P(ClusterSizes, Refs3VolumePins, ::testing::Values(4096u, 65536u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             // Gives the two runs readable names in place of an index; a name must
                             // be unique and may hold only letters and digits.
                             return info.param == 4096 ? std::string("Small")
                                                       : std::string("Large");
                         });

}  // namespace

namespace {

using namespace VOZD;

// One table may sit in several checkpoint slots, with a reference for each. Removing it must clear
// all its slots, return all those references and leave other tables where they are.
TEST(Refs3VolumeCheckpointSlots, RemovingATableClearsEverySlotHoldingIt) {
    refs3_test::Volume v;
    ASSERT_TRUE(v.ok());
    TestTable a(v);
    TestTable b(v);
    ASSERT_EQ(a.status, api::kOk);
    ASSERT_EQ(b.status, api::kOk);
    EXPECT_EQ(v.fs->RemoveTableFromCheckpoint(a.table), api::kNtNotFoundList);
    // Taken before the first bind, so the test does not depend on how many references a new table
    // starts with.
    const int32_t refs = a.table->RefCount();
    ASSERT_EQ(v.fs->BindTableToCheckpoint(0, a.table), api::kOk);
    ASSERT_EQ(v.fs->BindTableToCheckpoint(2, a.table), api::kOk);
    ASSERT_EQ(v.fs->BindTableToCheckpoint(1, b.table), api::kOk);
    EXPECT_EQ(v.fs->BindTableToCheckpoint(1, a.table), api::kNtInvalidParameter) << "slot taken";
    EXPECT_EQ(v.fs->BindTableToCheckpoint(4, a.table), api::kNtInvalidParameter);
    // Two binds succeeded and two were refused, so the count rises by exactly 2; a refused bind
    // must not keep a reference.
    EXPECT_EQ(a.table->RefCount(), refs + 2);
    EXPECT_EQ(v.fs->RemoveTableFromCheckpoint(a.table), api::kOk);
    EXPECT_EQ(a.table->RefCount(), refs);
    EXPECT_EQ(v.fs->GetCheckpointTable(0), nullptr);
    EXPECT_EQ(v.fs->GetCheckpointTable(2), nullptr);
    EXPECT_EQ(v.fs->GetCheckpointTable(1), b.table);
    // A second removal finds no slot and says so, as it did before the table was bound.
    EXPECT_EQ(v.fs->RemoveTableFromCheckpoint(a.table), api::kNtNotFoundList);
    // Table b leaves its slot too, so no checkpoint slot still refers to either table when the
    // fixtures are destroyed.
    EXPECT_EQ(v.fs->RemoveTableFromCheckpoint(b.table), api::kOk);
}

TEST(Refs3VolumeFlush, FlushesReachTheDeviceUnlessReadOnly) {
    refs3_test::Volume v;
    ASSERT_TRUE(v.ok());
    const int64_t before = v.device->flushes;
    EXPECT_EQ(v.fs->RefsFlushVolume(v.ctx, 3), api::kOk);
    EXPECT_EQ(v.device->flushes, before + 1);
    // Starts as true so that the check below shows the call has set it to false.
    bool out = true;
    EXPECT_EQ(v.fs->vFlush(v.ctx, 0x10, nullptr, 0, &out), api::kOk);
    EXPECT_FALSE(out);
    // One flush from RefsFlushVolume and two from vFlush make three in all.
    EXPECT_EQ(v.device->flushes, before + 3) << "flag 0x10 asks for a second one";
    v.fs->SetReadOnly(true);
    // On a read-only volume the call still succeeds but does not reach the device, so the count
    // stays where it was.
    EXPECT_EQ(v.fs->RefsFlushVolume(v.ctx, 3), api::kOk);
    EXPECT_EQ(v.device->flushes, before + 3);
    // A device that fails its flush: the status comes back.
    v.fs->SetReadOnly(false);
    v.device->cutFlushes = true;
    v.device->allowed = 0;
    const uint8_t byte = 1;
    uint64_t offset = 0;
    // Gives the device a write while it allows none. Its result is not looked at here, because the
    // failure that matters is the one the flush has to report.
    v.fs->ReadWriteBytes(offset, 1, const_cast<uint8_t*>(&byte), RwCmdWrite);
    EXPECT_NE(v.fs->RefsFlushVolume(v.ctx, 3), api::kOk);
}

}  // namespace
