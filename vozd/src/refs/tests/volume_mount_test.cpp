// The superblock copies and the checkpoint records a mount chooses from,
// over hand-made images: which copy wins, which copies are mended and when,
// which records are refused.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vozd/src/refs/refs1_checksum.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_page.h"
#include "vozd/src/refs/refs1_trctx.h"
#include "vozd/src/refs/tests/refs1_kit.h"

namespace {

using namespace VOZD;

constexpr uint64_t kPages = 4096;  // a 64 MiB engine image
// Pages 30, 4094 and 4093, in the order the tests number the copies. The order counts: among
// copies of equal generation the earlier one here wins.
constexpr uint64_t kCopies[3] = {30, kPages - 2, kPages - 3};

// Opens up protected parts of the volume, so that the tests can run single steps of a mount and
// look at what those steps keep.
class TestVolume : public CFileSystemRefs1 {
public:
    // Construction takes two steps because a constructor cannot return a status: the object is
    // placed in memory from services.mm, then MakeServices may fail. A half-made volume goes
    // through Destroy, and the caller sees null in either case.
    static TestVolume* Make(refs1_test::EngineServices& services) {
        auto* volume = new (services.mm) TestVolume(services);
        if (volume != nullptr && volume->MakeServices() != api::kOk) {
            volume->Destroy();
            return nullptr;
        }
        return volume;
    }
    using CFileSystemRefs1::PrepareCheckpointContext;
    uint32_t ExtraRootCount() const { return m_extraRootCount; }
    const uint8_t* ExtraRoots() const { return m_extraRoots; }
    const uint8_t* UserData() const { return m_userData; }
    uint32_t UserDataLength() const { return m_userDataLength; }

private:
    explicit TestVolume(refs1_test::EngineServices& services)
        : CFileSystemRefs1(services.mm, services.strings, nullptr, services.log) {}
};

// A volume object over a device whose pages the tests fill by hand. Start is never called, so a
// test runs just the reading step it is about.
struct VolumeFixture {
    refs1_test::EngineServices services;
    testing_dev::MemDevice device{size_t(kPages) * kRefs1BlockSize, 512};
    TestVolume* volume = nullptr;

    VolumeFixture() {
        volume = TestVolume::Make(services);
        EXPECT_NE(volume, nullptr);
        // EXPECT_ is used because gtest's fatal assertions work only in functions that return
        // void, which a constructor is not.
        EXPECT_EQ(volume->InitFromDevice(&device), api::kOk);
    }
    ~VolumeFixture() {
        if (volume != nullptr) {
            // Destroyed without a Shutdown, since these volumes were never started.
            volume->Destroy();
        }
    }
    CmsTrCtx1* Ctx() const { return volume->GetVolumeContext(); }
    // Points straight into the device's memory: page 30 begins at byte 491520. Changes made
    // through it are not device writes, so they neither add to the write counter nor heed
    // readOnly.
    uint8_t* Page(uint64_t lcn) { return device.bytes.data() + lcn * kRefs1BlockSize; }

    // A superblock copy as the formatter writes one, with the generation and
    // checkpoint places given.
    void WriteSuperBlock(uint64_t lcn, uint64_t generation, uint64_t first, uint64_t second) {
        std::vector<uint8_t> page(kRefs1BlockSize, 0);
        auto* super = reinterpret_cast<SmsSuperBlock1*>(page.data());
        super->Generation = generation;
        // The two 8-byte places fill 0xA0 to 0xB0, and the 24-byte checksum block follows directly
        // at 0xB0. Offsets and lengths here must agree with those given to Seal and Verifies.
        super->CheckpointArrayOffset = 0xA0;
        super->CheckpointCount = 2;
        super->SelfChecksumOffset = 0xB0;
        super->SelfChecksumLength = 24;
        super->Checkpoints[0] = first;
        super->Checkpoints[1] = second;
        // Sealed last, since a field set after the checksum would make the copy invalid.
        Seal(page.data(), lcn, 0xB0);
        std::memcpy(Page(lcn), page.data(), kRefs1BlockSize);
    }
    void Seal(uint8_t* page, uint64_t lcn, uint32_t blockOffset) {
        // The header comes first because it is part of what the checksum covers, the page's own
        // number included.
        volume->FormatPageHeader(reinterpret_cast<SmsPageHeader1*>(page), lcn, nullptr);
        // The last argument chooses the mode: false computes and stores the checksum, true, as in
        // Verifies, compares it.
        ASSERT_EQ(volume->ComputeOrVerifySelfChecksumBlock(Ctx(), page, kRefs1BlockSize, lcn,
                                                           blockOffset, 24, false),
                  api::kOk);
    }
    // Re-seals a page changed in place on the device.
    void Reseal(uint64_t lcn, uint32_t blockOffset) {
        std::vector<uint8_t> page(Page(lcn), Page(lcn) + kRefs1BlockSize);
        auto* header = reinterpret_cast<SmsPageHeader1*>(page.data());
        // Uses the number the page itself states, not the place it lies at. A page changed to
        // claim number 31 then gets a checksum that matches 31, and only the field check can
        // refuse it. The header is not formatted again, as that would undo the damage.
        const uint64_t stated = header->Lcn;
        ASSERT_EQ(volume->ComputeOrVerifySelfChecksumBlock(Ctx(), page.data(), kRefs1BlockSize,
                                                           stated, blockOffset, 24, false),
                  api::kOk);
        std::memcpy(Page(lcn), page.data(), kRefs1BlockSize);
    }
    bool Verifies(uint64_t lcn) {
        // Works on a copy, so the check cannot alter the image under test.
        std::vector<uint8_t> page(Page(lcn), Page(lcn) + kRefs1BlockSize);
        return volume->ComputeOrVerifySelfChecksumBlock(Ctx(), page.data(), kRefs1BlockSize, lcn,
                                                        0xB0, 24, true) == api::kOk;
    }
    const SmsSuperBlock1* Super(uint64_t lcn) {
        return reinterpret_cast<const SmsSuperBlock1*>(Page(lcn));
    }
};

// Generations per copy (0: the copy is damaged) and what the mount makes
// of them. Copy i names checkpoints 100 + 4i and 200 + 4i, so the winner
// shows in the places taken.
struct SelectionCase {
    const char* name;
    uint64_t generations[3];
    bool readOnly;
    int chosen;  // -1: no valid copy
    uint32_t rewrites;
};

TEST(Refs1SuperBlock, SelectionAndMending) {
    // Mending goes by how many copies share the winning generation. With 7-7-7 nothing is written,
    // although the copies name different checkpoints. With 5-7-7 just two agree, so the winner is
    // written over both others, the third copy of equal generation among them.
    const SelectionCase cases[] = {
        {"5-7-7 second wins, first and third mended", {5, 7, 7}, false, 1, 2},
        {"three equal left alone", {7, 7, 7}, false, 0, 0},
        {"read-only device mends nothing", {5, 7, 7}, true, 1, 0},
        {"damaged middle copy", {9, 0, 7}, false, 0, 2},
        {"only the last copy", {0, 0, 3}, false, 2, 2},
        {"newest last", {1, 2, 3}, false, 2, 2},
        {"no valid copy", {0, 0, 0}, false, -1, 0},
    };
    for (const SelectionCase& c : cases) {
        SCOPED_TRACE(c.name);
        VolumeFixture f;
        for (int i = 0; i < 3; ++i) {
            // A copy meant to be damaged is first written whole with generation 1, so that its
            // checksum is the one thing wrong with it.
            f.WriteSuperBlock(kCopies[i], c.generations[i] == 0 ? 1 : c.generations[i], 100 + 4 * i,
                              200 + 4 * i);
            if (c.generations[i] == 0) {
                // Byte 0x300 lies in the zero-filled part after the checksum block, which ends at
                // 0xC8, so no field changes.
                f.Page(kCopies[i])[0x300] ^= 0x5A;  // the checksum no longer matches
            }
        }
        f.device.readOnly = c.readOnly;
        // Run again because readOnly was changed after the fixture had attached the device.
        ASSERT_EQ(f.volume->InitFromDevice(&f.device), api::kOk);
        // Counted from here, so that the difference below covers ReadSuperBlock alone.
        const int writesBefore = f.device.writes;
        const Result status = f.volume->ReadSuperBlock(f.Ctx());
        if (c.chosen < 0) {
            EXPECT_EQ(status, api::kNtDiskCorrupt);
            // With no valid copy there is nothing to mend from, so the device must stay untouched.
            EXPECT_EQ(f.device.writes, writesBefore);
            continue;
        }
        ASSERT_EQ(status, api::kOk);
        // For 5-7-7 copy 1 is chosen, so the places must be 104 and 204; 100 or 108 would mean
        // that another copy was taken.
        EXPECT_EQ(f.volume->GetCheckpointContext(0)->Page, uint64_t(100 + 4 * c.chosen));
        EXPECT_EQ(f.volume->GetCheckpointContext(1)->Page, uint64_t(200 + 4 * c.chosen));
        EXPECT_EQ(f.volume->SuperBlockRewrites(), c.rewrites);
        EXPECT_EQ(uint32_t(f.device.writes - writesBefore), c.rewrites);
        if (c.rewrites != 0) {
            // Every copy now carries the winner, each with its own page number.
            for (uint64_t lcn : kCopies) {
                // Verified against the page's own number: a plain byte copy of the winner would
                // fail here, so a mended copy needs its own header and checksum.
                EXPECT_TRUE(f.Verifies(lcn)) << lcn;
                EXPECT_EQ(f.Super(lcn)->Generation, c.generations[c.chosen]);
                EXPECT_EQ(f.Super(lcn)->Checkpoints[0], uint64_t(100 + 4 * c.chosen));
                EXPECT_EQ(reinterpret_cast<const SmsPageHeader1*>(f.Page(lcn))->Lcn, lcn);
            }
        }
    }
}

// A copy whose checksum matches but whose fields do not hold is refused all
// the same; the first good copy wins and the two others are mended (only
// two of three agree).
TEST(Refs1SuperBlock, FieldsCheckedBeyondTheChecksum) {
    struct Damage {
        const char* name;
        void (*apply)(uint8_t* page);
    };
    // The bad values sit just outside their limits. The array at 0x98 starts 8 bytes too early; at
    // 0x3FF8 its 16 bytes would end at 0x4008, past the 0x4000 bytes of the page.
    const Damage damages[] = {
        {"page number of another page",
         [](uint8_t* p) { reinterpret_cast<SmsPageHeader1*>(p)->Lcn = 31; }},
        {"header word 0x20 zero",
         [](uint8_t* p) { reinterpret_cast<SmsPageHeader1*>(p)->One = 0; }},
        {"array below 0xA0",
         [](uint8_t* p) { reinterpret_cast<SmsSuperBlock1*>(p)->CheckpointArrayOffset = 0x98; }},
        {"array past the page",
         [](uint8_t* p) { reinterpret_cast<SmsSuperBlock1*>(p)->CheckpointArrayOffset = 0x3FF8; }},
        {"three checkpoints",
         [](uint8_t* p) { reinterpret_cast<SmsSuperBlock1*>(p)->CheckpointCount = 3; }},
        {"checkpoint on the superblock's page",
         [](uint8_t* p) { reinterpret_cast<SmsSuperBlock1*>(p)->Checkpoints[0] = 30; }},
        {"checkpoint past the volume",
         [](uint8_t* p) { reinterpret_cast<SmsSuperBlock1*>(p)->Checkpoints[1] = kPages - 2; }},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        VolumeFixture f;
        // The copy to be damaged has the highest generation, 9 against 1. If its damage went
        // unnoticed it would win and the first place would read 100, not 104.
        f.WriteSuperBlock(kCopies[0], 9, 100, 200);
        f.WriteSuperBlock(kCopies[1], 1, 104, 204);
        f.WriteSuperBlock(kCopies[2], 1, 104, 204);
        d.apply(f.Page(kCopies[0]));
        // The checksum is made to match again, so the refusal has to come from the fields.
        f.Reseal(kCopies[0], 0xB0);
        ASSERT_EQ(f.volume->ReadSuperBlock(f.Ctx()), api::kOk);
        EXPECT_EQ(f.volume->GetCheckpointContext(0)->Page, 104u);
        EXPECT_EQ(f.volume->SuperBlockRewrites(), 2u);
        // The refused copy has itself been overwritten with the winner's places.
        EXPECT_EQ(f.Super(kCopies[0])->Checkpoints[0], 104u);
    }
}

// A checkpoint record as the volume lays out an empty one, with a sequence.
struct RecordFixture : VolumeFixture {
    static constexpr uint64_t kFirst = 100;
    static constexpr uint64_t kSecond = 200;

    RecordFixture() {
        // Sets the places that ReadSuperBlock would otherwise supply, so the checkpoint tests need
        // no superblock on the device. The base fixture has already built the volume by now.
        volume->GetCheckpointContext(0)->Page = kFirst;
        volume->GetCheckpointContext(1)->Page = kSecond;
    }
    // The record image of a context, laid out empty.
    std::vector<uint8_t> Record(uint64_t sequence) {
        // Lets the volume's own code lay out the record in a throwaway context, so the tests do
        // not repeat the layout by hand.
        SmsCheckpointContext1 scratch{};
        EXPECT_EQ(volume->PrepareCheckpointContext(&scratch), api::kOk);
        std::vector<uint8_t> record(scratch.Buffer, scratch.Buffer + kRefs1BlockSize);
        // The scratch context belongs to no volume, so its parts are returned here by hand, after
        // the image has been copied out.
        services.mm->Free(scratch.Buffer);
        if (scratch.RecentlyDeallocated != nullptr) {
            // The map lives in memory from services.mm, so its destructor is called explicitly
            // before the memory is freed.
            scratch.RecentlyDeallocated->~CmsRangeMap1();
            services.mm->Free(scratch.RecentlyDeallocated);
        }
        reinterpret_cast<SmsCheckpointRecord1*>(record.data())->Sequence = sequence;
        return record;
    }
    // Takes the record by value: sealing changes this copy and leaves the caller's image as it
    // was.
    void Write(uint64_t lcn, std::vector<uint8_t> record) {
        // Read from the record and not fixed, because the checksum block moves when a record has
        // more roots.
        const uint32_t block =
            reinterpret_cast<SmsCheckpointRecord1*>(record.data())->SelfChecksumOffset;
        Seal(record.data(), lcn, block);
        std::memcpy(Page(lcn), record.data(), kRefs1BlockSize);
    }
    Result Read() {
        for (uint32_t i = 0; i < 2; ++i) {
            SmsCheckpointContext1* context = volume->GetCheckpointContext(i);
            // Kept across the preparation and put back, since ReadLatestCheckpoint has to find the
            // record at this page.
            const uint64_t page = context->Page;
            EXPECT_EQ(volume->PrepareCheckpointContext(context), api::kOk);
            context->Page = page;
        }
        return volume->ReadLatestCheckpoint(Ctx());
    }
};

// The pointer leads into the vector's storage and holds only as long as the vector is not resized.
uint32_t* RootOffsets(std::vector<uint8_t>& record) {
    return reinterpret_cast<uint32_t*>(record.data() + offsetof(SmsCheckpointRecord1, RootOffsets));
}

TEST(Refs1Checkpoint, NewestValidRecordIsLoaded) {
    struct Case {
        const char* name;
        uint64_t sequences[2];
        bool damaged[2];
        Result status;
        uint64_t loaded;
        uint32_t current;  // the context the next checkpoint overwrites
    };
    // The next checkpoint must never overwrite the record just loaded, so current is the other
    // context. With 10 and 11 the second is loaded and 0 comes next; if 11 is damaged, 10 is
    // loaded and the damaged place 1 is reused. On a tie the first stays loaded, as the second is
    // not newer.
    const Case cases[] = {
        {"10 then 11: 11 loaded, 10 overwritten next", {10, 11}, {false, false}, api::kOk, 11, 0},
        {"11 then 10", {11, 10}, {false, false}, api::kOk, 11, 1},
        {"a tie keeps the first", {10, 10}, {false, false}, api::kOk, 10, 1},
        {"damaged newest", {10, 11}, {false, true}, api::kOk, 10, 1},
        {"damaged first", {12, 11}, {true, false}, api::kOk, 11, 0},
        {"neither valid", {12, 11}, {true, true}, api::kNtDiskCorrupt, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordFixture f;
        const uint64_t places[2] = {RecordFixture::kFirst, RecordFixture::kSecond};
        for (int i = 0; i < 2; ++i) {
            f.Write(places[i], f.Record(c.sequences[i]));
            if (c.damaged[i]) {
                // Done after Write has sealed the page, so the checksum no longer matches.
                f.Page(places[i])[0x2000] ^= 1;
            }
        }
        ASSERT_EQ(f.Read(), c.status);
        // When neither record is valid, loaded and current in the table are mere fillers and are
        // not compared.
        if (c.status != api::kOk) {
            continue;
        }
        EXPECT_EQ(f.volume->GetCheckpointSequence(), c.loaded);
        EXPECT_EQ(f.volume->GetCurrentCheckpoint(), c.current);
        // The loaded record's roots are read through context 0.
        const uint8_t* allocatorRoot =
            f.volume->GetCheckpointContext(0)->Roots[kRefs1RootLargeAllocator];
        // The root begins with its 8-byte page number; it is copied out because the blob is plain
        // bytes with no promised alignment.
        uint64_t lcn = 0;
        std::memcpy(&lcn, allocatorRoot, 8);
        EXPECT_EQ(lcn, kRefs1LargeAllocatorRootPage);
    }
}

// Records whose checksum matches but whose layout does not hold lose to an
// older good record.
TEST(Refs1Checkpoint, MalformedRecordsAreRefused) {
    struct Damage {
        const char* name;
        void (*apply)(std::vector<uint8_t>& record);
    };
    // A record is 0x4000 bytes and a root is an 8-byte page number followed by its blob, with the
    // kind in blob byte 2 and the length from byte 4. So a root at 0x3FF8 has room for its page
    // number alone, and a length of 0x10000 is four times the record.
    const Damage damages[] = {
        {"root offset not a multiple of 8",
         [](std::vector<uint8_t>& r) { RootOffsets(r)[2] += 4; }},
        {"root offset inside the offset array",
         [](std::vector<uint8_t>& r) { RootOffsets(r)[0] = 0x70; }},
        {"root past the record", [](std::vector<uint8_t>& r) { RootOffsets(r)[5] = 0x3FF8; }},
        {"five roots",
         [](std::vector<uint8_t>& r) {
             reinterpret_cast<SmsCheckpointRecord1*>(r.data())->RootCount = 5;
         }},
        {"more roots than fit",
         [](std::vector<uint8_t>& r) {
             // 5000 offsets of 4 bytes are 20000 bytes, more than the 16384 of the whole record.
             reinterpret_cast<SmsCheckpointRecord1*>(r.data())->RootCount = 5000;
         }},
        {"user data past the end",
         [](std::vector<uint8_t>& r) {
             auto* head = reinterpret_cast<SmsCheckpointRecord1*>(r.data());
             // 0x3F00 plus 0x200 is 0x4100, which is 0x100 past the end, although the start lies
             // inside the record.
             head->UserDataOffset = 0x3F00;
             head->UserDataLength = 0x200;
         }},
        {"user data over the roots' offsets",
         [](std::vector<uint8_t>& r) {
             auto* head = reinterpret_cast<SmsCheckpointRecord1*>(r.data());
             head->UserDataOffset = 0x60;
             head->UserDataLength = 8;
         }},
        {"root blob of an unknown kind",
         [](std::vector<uint8_t>& r) { r[RootOffsets(r)[1] + 8 + 2] = 7; }},
        {"root blob longer than the record",
         [](std::vector<uint8_t>& r) {
             const uint32_t length = 0x10000;
             std::memcpy(&r[RootOffsets(r)[3] + 8 + 4], &length, 4);
         }},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        RecordFixture f;
        f.Write(RecordFixture::kFirst, f.Record(10));
        std::vector<uint8_t> newer = f.Record(11);
        // The damage is done before Write seals the record, so the checksum matches the damaged
        // layout and cannot be the reason for the refusal.
        d.apply(newer);
        f.Write(RecordFixture::kSecond, newer);
        ASSERT_EQ(f.Read(), api::kOk);
        // Were the damage missed, sequence 11 would be loaded and the current checkpoint would be
        // 0.
        EXPECT_EQ(f.volume->GetCheckpointSequence(), 10u);
        EXPECT_EQ(f.volume->GetCurrentCheckpoint(), 1u);
    }
}

TEST(Refs1Checkpoint, NewerReaderVersionIsNotMounted) {
    RecordFixture f;
    f.Write(RecordFixture::kFirst, f.Record(10));
    std::vector<uint8_t> newer = f.Record(11);
    // The record is otherwise sound and sealed, and an older good one stands beside it. Unlike a
    // malformed record, it does not make the mount fall back to 10: the volume as a whole is
    // refused, with a status other than that for corruption.
    reinterpret_cast<SmsCheckpointRecord1*>(newer.data())->ReaderVersion = 1;
    f.Write(RecordFixture::kSecond, newer);
    EXPECT_EQ(f.Read(), api::kNtUnrecognizedVolume);
}

// User data and extra roots come out of the record into copies of their
// own: an extra root in a 32-byte slot, its head and checksum bytes kept.
TEST(Refs1Checkpoint, UserDataAndExtraRootsAreCopied) {
    RecordFixture f;
    std::vector<uint8_t> record = f.Record(4);
    auto* head = reinterpret_cast<SmsCheckpointRecord1*>(record.data());
    // Seven roots: the array grows by one, so the checksum block moves.
    head->RootCount = 7;
    // Index 6 is the first past the six roots of an empty record, so its offset needs 4 more bytes
    // in the array. The 24-byte checksum block now ends at 0x218, clear of the root at 0x300 and
    // the user data at 0x400.
    head->SelfChecksumOffset = 0x200;
    RootOffsets(record)[6] = 0x300;
    // Page number 0x2211 in the first 8 bytes, then the 8-byte blob head with kind 2 and length 8,
    // then 8 checksum bytes: 24 in all.
    const uint8_t extra[24] = {0x11, 0x22, 0, 0, 0, 0, 0, 0, 0, 0, 2, 8,
                               8,    0,    0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    std::memcpy(&record[0x300], extra, sizeof(extra));
    const char data[] = "script";
    head->UserDataOffset = 0x400;
    head->UserDataLength = sizeof(data);
    std::memcpy(&record[0x400], data, sizeof(data));
    // Only the first place is written; the second holds no valid record, so this one is loaded.
    f.Write(RecordFixture::kFirst, record);
    ASSERT_EQ(f.Read(), api::kOk);
    // Seven roots less the six fixed ones leave one extra.
    ASSERT_EQ(f.volume->ExtraRootCount(), 1u);
    // Compares the 24 bytes that were stored, not the rest of the 32-byte slot.
    EXPECT_EQ(std::memcmp(f.volume->ExtraRoots(), extra, sizeof(extra)), 0);
    ASSERT_EQ(f.volume->UserDataLength(), sizeof(data));
    EXPECT_EQ(std::memcmp(f.volume->UserData(), data, sizeof(data)), 0);
}

}  // namespace
