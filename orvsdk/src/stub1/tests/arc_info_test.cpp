// The archive's information record: built once from the header and cached,
// the archive type and operations by header kind, flags, sizes and volume
// counts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "stub1/arc/arc.h"
#include "stub1/arc/arc_desc.h"
#include "stub1/testing/arc_info_kit.h"
#include "stub1/testing/model_fixture.h"
#include "stub1/tests/backup_index_kit.h"
#include "testing/tools.h"

namespace {

using G = _GET_ARCHIVE_INFO;
using arcinfo::ArchiveOf;
using arcinfo::MakeArchive;
using arcinfo::Spec;
using plat::testing::TempDir;

// The first GetInfo reads the header and fills the record; the second has to work from the object
// alone, since the file has been deleted by then.
TEST(ArcInfo, BuiltOnceThenCopiedWithoutOpening) {
    TempDir tmp;
    const std::string path = tmp / "a.vbf";
    Spec spec;
    spec.comment = "nightly";
    const auto made = MakeArchive(path, spec);
    auto a = ArchiveOf(path);
    G first;
    ASSERT_EQ(a->GetInfo(&first, 0), 0u);
    // The count is back at zero after the call, so building the record does not leave the archive
    // open.
    EXPECT_EQ(a->GetOpenCount(), 0u);
    // The record carries the address of the archive object it came from, so it identifies the
    // object only as long as that object lives.
    EXPECT_EQ(first.u64(G::kOffObject), reinterpret_cast<uintptr_t>(a.get()));
    EXPECT_EQ(first.u32(G::kOffArchiveType), 1u);
    EXPECT_EQ(first.u16(G::kOffOperationMask), 0x1FF);
    EXPECT_EQ(first.u64(G::kOffGuid), made.guid);
    EXPECT_EQ(first.u64(G::kOffCreationTime), 1700000000u);
    EXPECT_EQ(first.TextView(G::kOffLabel, G::kLabelSize), "nightly");
    EXPECT_EQ(first.TextView(G::kOffIndexName, G::kIndexNameSize), path);
    EXPECT_EQ(first.u32(G::kOffFileCount), 1u);
    EXPECT_EQ(first.u64(G::kOffTotalSize), std::filesystem::file_size(path));
    // The reserved tail of the header is the additional data, zero-ended.
    EXPECT_EQ(first.u32(G::kOffAdditionalLength), 16u);
    // This is a pointer, not an offset, so only its presence is checked here; the length above
    // goes with it.
    EXPECT_NE(first.u64(G::kOffAdditionalData), 0u);

    // The archive file gone: the cached record still answers, unopened.
    std::filesystem::remove(path);
    G second;
    ASSERT_EQ(a->GetInfo(&second, 0), 0u);
    // The whole record is compared, pointers included. A second call that rebuilt the additional
    // data in a new buffer would fail here even with equal contents.
    EXPECT_EQ(std::memcmp(first.raw, second.raw, sizeof first.raw), 0);
    EXPECT_EQ(a->GetOpenCount(), 0u);
}

// Maps the kind byte of the header to the archive type and the operation mask. The full mask 0x1FF
// has bits 0 to 8 set, 0x19 has bits 0, 3 and 4, and 0x89 has bits 0, 3 and 7. Kinds 6 and 10
// share one result, as do 5 and 9.
TEST(ArcInfo, TypeAndOperationsByHeaderKind) {
    struct Case {
        uint8_t kind;
        uint8_t archFlags;
        int32_t type;
        uint16_t mask;
        uint16_t flags;  // of those below
    } cases[] = {
        {0, 0, kArcTypePartition, 0x1FF, 0},
        {1, 0, kArcTypeExtended, 0x1FF, 0},
        {3, 0, kArcTypeDisk, 0x1FF, 0},
        {6, 0, kArcTypeMbr, 0x19, 0},
        {10, 0, kArcTypeMbr, 0x19, 0},
        {7, 0, kArcTypeFirstTrack, 0x19, 0},
        {11, 0, kArcTypeDisk, 0x89, kArchiveInfoVirtualDrive},
        {12, 0, kArcTypePartition, 0x89, kArchiveInfoVirtualDrive},
        {5, 0, kArcTypeComplex, 0x1FF, 0},
        {9, 0, kArcTypeComplex, 0x1FF, 0},
    };
    TempDir tmp;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.kind));
        // The counter gives each case its own file, k0.vbf, k1.vbf and so on, so no case reads the
        // archive of another.
        const std::string path = tmp / ("k" + std::to_string(n++) + ".vbf");
        Spec spec;
        spec.kind = c.kind;
        spec.archFlags = c.archFlags;
        MakeArchive(path, spec);
        auto a = ArchiveOf(path);
        G info;
        ASSERT_EQ(a->GetInfo(&info, 0), 0u);
        EXPECT_EQ(int32_t(info.u32(G::kOffArchiveType)), c.type);
        // The type has two ways out, the record and the direct getter, and they must agree.
        EXPECT_EQ(a->GetArchiveType(), c.type);
        EXPECT_EQ(info.u16(G::kOffOperationMask), c.mask);
        // Only these three flags are compared, so other flags may be set without failing a case.
        // As no case expects compressed or encrypted, both must stay clear throughout.
        const uint16_t shown =
            kArchiveInfoVirtualDrive | kArchiveInfoCompressed | kArchiveInfoEncrypted;
        EXPECT_EQ(info.u16(G::kOffFlags) & shown, c.flags);
    }
}

// An archive with kArcFlagNotIncrement is reported as old format, and its descriptor bytes must
// not be taken for object information.
TEST(ArcInfo, OldFormatLeavesTheObjectInformationZero) {
    TempDir tmp;
    const std::string path = tmp / "old.vbf";
    Spec spec;
    // A descriptor's worth of non-zero bytes that an old archive does not
    // describe its object by.
    spec.var.assign(600, 0x5A);
    spec.archFlags = IMGHDR::kArcFlagNotIncrement;
    MakeArchive(path, spec);
    auto a = ArchiveOf(path);
    G info;
    ASSERT_EQ(a->GetInfo(&info, 0), 0u);
    EXPECT_NE(info.u16(G::kOffFlags) & kArchiveInfoOldFormat, 0);
    for (size_t i = 0; i < G::kObjectInfoSize; ++i) {
        // Stops at the first non-zero byte and prints its offset within the object information.
        ASSERT_EQ(info.raw[G::kOffObjectInfo + i], 0) << i;
    }
}

TEST(ArcInfo, VolumesOfASplitArchiveCountWhileTheyArePresent) {
    TempDir tmp;
    const std::string path = tmp / "s.vbf";
    Spec spec;
    spec.starts.clear();
    // Gives 40 starts, 0 to 39 times kSpb, enough data for the part limit to split the archive.
    for (uint64_t s = 0; s < 40 * arcinfo::kSpb; s += arcinfo::kSpb) {
        spec.starts.push_back(s);
    }
    spec.partLimit = 200;
    const auto made = MakeArchive(path, spec);
    // With at least three volumes, removing the last one still leaves a split archive to count.
    ASSERT_GE(made.parts, 3u);
    uint64_t bytes = 0;
    // Adds up every file in the directory, which works because the directory holds nothing but the
    // volumes of this archive. Any other file put there would break the size check.
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
        bytes += std::filesystem::file_size(e.path());
    }
    {
        // This object ends with its scope, before a volume is removed.
        auto a = ArchiveOf(path);
        G info;
        ASSERT_EQ(a->GetInfo(&info, 0), 0u);
        EXPECT_EQ(info.u32(G::kOffFileCount), made.parts);
        EXPECT_EQ(info.u64(G::kOffTotalSize), bytes);
    }
    // The last volume gone: only those that open count.
    std::filesystem::remove(tmp / ("s." + std::string(made.parts - 1 < 10 ? "00" : "0") +
                                   std::to_string(made.parts - 1)));
    // A new object is needed, because the earlier one would answer from its cached record with the
    // old count.
    auto a = ArchiveOf(path);
    G info;
    ASSERT_EQ(a->GetInfo(&info, 0), 0u);
    // A missing last volume lowers the count but is no error: GetInfo still returns 0.
    EXPECT_EQ(info.u32(G::kOffFileCount), made.parts - 1);
}

// GetInfo passes the failure on as a non-zero code, and the failed attempt must not leave the open
// count raised.
TEST(ArcInfo, MissingArchiveGivesTheOpenError) {
    TempDir tmp;
    auto a = ArchiveOf(tmp / "none.vbf");
    G info;
    EXPECT_NE(a->GetInfo(&info, 0), 0u);
    EXPECT_EQ(a->GetOpenCount(), 0u);
}

// A "Prt:" block of the index file: version word, part GUID, identifier,
// start and size of the partition.
std::vector<uint8_t> PartBlock(uint32_t version, uint64_t partGuid, uint64_t start,
                               const ObjID_tag* id = nullptr, uint64_t partSize = 0) {
    // The block starts as all zeros, so each field not written below reads as 0, including the
    // identifier when id is null.
    std::vector<uint8_t> b(16384, 0);
    if (id != nullptr) {
        std::memcpy(b.data() + 742, id, sizeof *id);
    }
    // Three fields follow each other from offset 742: the identifier, 8 bytes of start and 8 bytes
    // of size. They are not aligned for 64-bit access, hence memcpy and not a cast pointer.
    std::memcpy(b.data() + 742 + sizeof(ObjID_tag) + 8, &partSize, 8);
    // Stored little-endian, the tag is the bytes 50 72 74 3A, which read "Prt:".
    const uint32_t tag = 0x3A747250;
    std::memcpy(b.data(), &tag, 4);
    const uint32_t size = uint32_t(b.size());
    // The first 32 bytes are the block's head and do not count as data: 16384 - 32 = 16352. The
    // value is written twice, at 12 and 16, and the data begins with the version word at 32.
    const uint32_t data = size - 32;
    std::memcpy(b.data() + 4, &size, 4);
    std::memcpy(b.data() + 12, &data, 4);
    std::memcpy(b.data() + 16, &data, 4);
    std::memcpy(b.data() + 32, &version, 4);
    std::memcpy(b.data() + 606, &partGuid, 8);
    std::memcpy(b.data() + 742 + sizeof(ObjID_tag), &start, 8);
    return b;
}

// The search goes by the part GUID held in the archive's own information block. No block with that
// GUID gives 0x11035; a block with it but only of the older version gives 0x11037. An older block
// in front of a current one must be passed over, not end the search.
TEST(ArcInfoIndex, PartBlockOfTheArchiveFoundByItsGuid) {
    constexpr uint64_t kArchive = 0x1111222233334444;
    constexpr uint64_t kPart = 0x5555666677778888;
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, uint64_t>> blocks;  // version, part GUID
        uint32_t want;
    } cases[] = {
        {"only an older block", {{0x20100000, kPart}}, 0x11037},
        {"another part's", {{0x20110201, kPart + 1}}, 0x11035},
        {"none", {}, 0x11035},
        {"older and current", {{0x20100000, kPart}, {0x20110201, kPart}}, 0},
    };
    TempDir tmp;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = tmp / "a.vfi";
        // All cases use the same path, so the previous index has to go before a new one is
        // written.
        std::filesystem::remove(path);
        {
            // The inner scope closes the writer before the file is opened again for reading.
            bkit::RawIndex raw(path, ICopyIndexFiles::kWrite);
            ASSERT_NE(raw.index, nullptr);
            ASSERT_TRUE(bkit::WriteHead(raw.index, kArchive));
            auto info = bkit::ChainBlock(kArchive, 0, "", {});
            // The GUID is passed as low half, then high half: 0x77778888 and 0x55556666.
            info->SetArchivePartGuid(uint32_t(kPart), uint32_t(kPart >> 32));
            ASSERT_TRUE(raw.Append(*info));
            for (const auto& [version, guid] : c.blocks) {
                auto b = PartBlock(version, guid, 2048);
                ASSERT_TRUE(raw.Append(b.data(), b.size()));
            }
        }
        bkit::RawIndex raw(path, ICopyIndexFiles::kRead);
        ASSERT_NE(raw.index, nullptr);
        // The block reads through raw.index and is then handed to the archive. As raw is declared
        // before the archive, it is destroyed after it, so the index stays open for the archive's
        // whole life.
        auto* block = new StubBackupInfoIndex::CBackupIndexBlock(raw.index);
        const ARCHIV_GUID id = kArchive;
        ASSERT_EQ(block->Load(&id, true), 0u);
        CNewArchive a(nullptr, block);
        EXPECT_EQ(a.GetPartFromIndexFile(nullptr), c.want);
    }
    CNewArchive none;
    // An archive made without an index block has nowhere to search and reports its own code.
    EXPECT_EQ(none.GetPartFromIndexFile(nullptr), 0x12024u);
}

// A partition archive whose descriptor says where its partition was, with
// an index file whose partition record says where it is now; the disk
// model holds the live partition.
class ArcInfoCorrected : public ModelFixture {
protected:
    static constexpr uint64_t kArchive = 0x0123456700abcdefull;
    // Written both to the archive's information block and to the partition record; this match is
    // what lets the record be found.
    static constexpr uint64_t kPart = 0x7654321000fedcbaull;

    // Prepares a disk image with one live FAT partition and an archive that describes the
    // partition differently, so each value in a result shows which source it came from.
    void SetUp() override {
        ModelFixture::SetUp();
        ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat");
        m_image = Truncated("disk.img", 64);
        ASSERT_EQ(plat::testing::RunShell(
                      "printf 'label: dos\\nstart=2048,size=40960,type=c\\n' | sfdisk -q " +
                      plat::testing::Quote(m_image)),
                  0);
        // The offset is in sectors but the size is in blocks of 1024 bytes: 20480 of them are the
        // 40960 sectors of 512 bytes given to sfdisk.
        ASSERT_EQ(plat::testing::RunShell("mkfs.fat -F 16 -n LIVELABEL --offset 2048 " +
                                          plat::testing::Quote(m_image) + " 20480 >/dev/null"),
                  0);
        Rebuild();
        // The archived partition: another label, start, size and disk.
        _PARTITION_INFO archived;
        std::memset(archived.raw, 0, sizeof archived.raw);
        archived.SetText(_PARTITION_INFO::kOffVolumeLabel, _PARTITION_INFO::kVolumeLabelSize,
                         "OLDLABEL");
        archived.set_u64(_PARTITION_INFO::kOffNewStart, 999);
        archived.set_u64(_PARTITION_INFO::kOffSize, 12345);
        // The end is the last sector inside the partition: 999 + 12345 - 1 = 13343.
        archived.set_u64(_PARTITION_INFO::kOffEnd, 999 + 12345 - 1);
        archived.set_u32(_PARTITION_INFO::kOffDiskIndex, 3);
        archived.set_u64(_PARTITION_INFO::kOffPartFlags, 1);
        arcinfo::Spec spec;
        // The buffer must have its full size before the call below, which fills it in place.
        spec.var.assign(kLargePartDescSize, 0);
        ASSERT_EQ(FillPartHandleFromInfo(spec.var.data(), spec.var.size(), &archived), 0u);
        m_arc = m_dir / "p.vbf";
        // The GUID is kept because WriteIndex has to file the partition record under the archive
        // it belongs to.
        m_guid = arcinfo::MakeArchive(m_arc, spec).guid;
    }

    // Builds the model from the image and refreshes m_live and m_id together. A pointer or
    // identifier copied before the call belongs to the previous model.
    void Rebuild() {
        CDisk* disk = BuildWithVolumes(m_image);
        ASSERT_NE(disk, nullptr);
        m_live = Used(disk).at(0);
        ASSERT_EQ(m_live->GetID(&m_id), 0u);
    }

    // The index file with the partition record (identifier, start, size).
    void WriteIndex(const ObjID_tag& id, uint64_t start, uint64_t size) {
        m_index = m_dir / "p.vfi";
        std::filesystem::remove(m_index);
        // The writer closes when the function returns, so Open must be called after WriteIndex,
        // never in the middle of it.
        bkit::RawIndex raw(m_index, ICopyIndexFiles::kWrite);
        ASSERT_NE(raw.index, nullptr);
        ASSERT_TRUE(bkit::WriteHead(raw.index, m_guid));
        auto info = bkit::ChainBlock(m_guid, 0, "", {});
        info->SetArchivePartGuid(uint32_t(kPart), uint32_t(kPart >> 32));
        info->SetArcType(1);
        ASSERT_TRUE(raw.Append(*info));
        auto b = PartBlock(0x20110201, kPart, start, &id, size);
        ASSERT_TRUE(raw.Append(b.data(), b.size()));
    }

    // The archive object with its index block, as the archive list makes it.
    std::unique_ptr<CNewArchive> Open() {
        imgref_* ref = CreateEmptyRef3(m_index.c_str(), m_arc.c_str(), m_guid, 0, nullptr);
        EXPECT_NE(ref, nullptr);
        uint32_t error = 0;
        CBackupIndexBlock* block =
            CreateIndexBlock(m_man.get(), nullptr, ref, 0, nullptr, &error, 0);
        EXPECT_NE(block, nullptr) << std::hex << error;
        auto a = std::make_unique<CNewArchive>(m_man.get(), block);
        EXPECT_EQ(a->Create(nullptr, ref, nullptr, nullptr), 0u);
        // The reference is needed by both CreateIndexBlock and Create, so it is released only
        // after the second. It is released with free, not delete.
        std::free(ref);
        return a;
    }

    std::string m_image;
    std::string m_arc;
    std::string m_index;
    ARCHIV_GUID m_guid = 0;
    CPartition* m_live = nullptr;
    ObjID_tag m_id{};
};

// Live data is used only if the record's identifier, start and size all fit the live partition.
// Otherwise the record alone corrects the placement and the label stays the archived one; without
// a start in the record, the archived placement stays too.
TEST_F(ArcInfoCorrected, FromTheLivePartitionAndTheIndexRecord) {
    const auto live = PartRecord(m_live);
    const uint64_t start = m_live->GetStart();
    const uint64_t size = m_live->GetSize();
    ObjID_tag other = m_id;
    // Changing one field is enough to make the identifier another object's.
    other.partNumber += 7;
    struct Case {
        const char* name;
        ObjID_tag id;
        uint64_t start;
        uint64_t size;
        bool liveLabel;  // the label and word 533 from the live partition
        bool placed;     // start, size, end and disk from the record
        bool infoFirst;  // GetInfo called before
    } cases[] = {
        {"the live partition", m_id, start, size, true, true, true},
        {"the live partition, nothing built before", m_id, start, size, true, true, false},
        {"moved since: only the record", m_id, start + 8, size - 8, false, true, true},
        {"another object's identifier", other, start + 8, size - 8, false, true, true},
        {"a record without a start", m_id, 0, size, false, false, true},
    };
    // Each case writes its own index and opens a new archive object, so nothing cached by one case
    // reaches the next. In the moved cases the start becomes 2048 + 8 = 2056 and the size 40960 -
    // 8 = 40952, so the end stays at 43007 and only start and size tell them apart from the live
    // partition.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteIndex(c.id, c.start, c.size);
        auto a = Open();
        G before;
        // Calling GetInfo first leaves a cached record behind; the correction must come out the
        // same with and without it.
        if (c.infoFirst) {
            ASSERT_EQ(a->GetInfo(&before, 0), 0u);
            EXPECT_EQ(before.TextView(G::kOffPartVolumeLabel, G::kPartVolumeLabelSize), "OLDLABEL");
        }
        G out;
        ASSERT_EQ(a->GetInfoFromIndexFile(&out), 0u);
        EXPECT_EQ(out.u64(G::kOffObject), reinterpret_cast<uintptr_t>(a.get()));
        EXPECT_EQ(out.u32(G::kOffArchiveType), 1u);
        EXPECT_EQ(out.u64(G::kOffGuid), m_guid);
        if (c.liveLabel) {
            // Compares the whole 260-byte label field, including what follows the text.
            EXPECT_EQ(std::memcmp(out.raw + G::kOffPartVolumeLabel,
                                  live->raw + _PARTITION_INFO::kOffVolumeLabel, 260),
                      0);
            EXPECT_EQ(out.u16(G::kOffObjectInfo + 533), live->u16(533));
        } else {
            EXPECT_EQ(out.TextView(G::kOffPartVolumeLabel, G::kPartVolumeLabelSize), "OLDLABEL");
        }
        const size_t end = G::kOffObjectInfo + _PARTITION_INFO::kOffEnd;
        const size_t disk = G::kOffObjectInfo + _PARTITION_INFO::kOffDiskIndex;
        if (c.placed) {
            EXPECT_EQ(out.u64(G::kOffPartStart), c.start);
            EXPECT_EQ(out.u64(G::kOffPartSize), c.size);
            EXPECT_EQ(out.u64(end), c.start + c.size - 1);
            // The live partition's own count of disks, from 0.
            EXPECT_EQ(out.u32(disk), live->u32(_PARTITION_INFO::kOffDiskIndex));
            EXPECT_EQ(std::memcmp(out.raw + G::kOffObjectInfo + _PARTITION_INFO::kOffId, &c.id,
                                  sizeof c.id),
                      0);
        } else {
            // The call still succeeds, but the values are those SetUp put in the descriptor.
            EXPECT_EQ(out.u64(G::kOffPartStart), 999u);
            EXPECT_EQ(out.u64(G::kOffPartSize), 12345u);
            EXPECT_EQ(out.u32(disk), 3u);
        }
        // A second call answers the same.
        G again;
        ASSERT_EQ(a->GetInfoFromIndexFile(&again), 0u);
        // The first 8 bytes and everything from the additional data pointer on are left out of the
        // comparison.
        EXPECT_EQ(std::memcmp(out.raw + 8, again.raw + 8, G::kOffAdditionalData - 8), 0);
    }
}

// Checks that a partition remembered from GetInfo is not used after the model has changed, first
// with a rebuilt model, then with the partition gone.
TEST_F(ArcInfoCorrected, ThePartitionFoundBeforeIsLookedUpAgain) {
    WriteIndex(m_id, m_live->GetStart(), m_live->GetSize());
    auto a = Open();
    G before;
    // This call is what makes the archive object find the partition, so it must come before
    // Rebuild.
    ASSERT_EQ(a->GetInfo(&before, 0), 0u);
    // The model is built again: the partition object found with the
    // information is gone. Its successor is another object (its identifier
    // differs), so only the record corrects the information.
    Rebuild();
    G out;
    ASSERT_EQ(a->GetInfoFromIndexFile(&out), 0u);
    EXPECT_EQ(out.TextView(G::kOffPartVolumeLabel, G::kPartVolumeLabelSize), "OLDLABEL");
    // m_live is already the new object here, set by Rebuild; the image is unchanged, so its start
    // equals the one in the record.
    EXPECT_EQ(out.u64(G::kOffPartStart), m_live->GetStart());
    // The partition gone from the model altogether: the record alone.
    Forget();
    ASSERT_EQ(a->GetInfoFromIndexFile(&out), 0u);
    EXPECT_EQ(out.TextView(G::kOffPartVolumeLabel, G::kPartVolumeLabelSize), "OLDLABEL");
    // The start is the literal given to sfdisk in SetUp, since m_live is no longer to be read once
    // the partition has left the model.
    EXPECT_EQ(out.u64(G::kOffPartStart), 2048u);
}

}  // namespace
