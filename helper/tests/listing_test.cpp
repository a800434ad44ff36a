// The Boot Camp listing and the state blob: which layouts are listed, the
// blob byte for byte, the name maps and the log lines.
#include <gtest/gtest.h>

#include <algorithm>

#include "helper/command_line.h"
#include "helper/disk_listing.h"
#include "helper/tests/engine_test_support.h"
#include "syslog/syslog.h"

namespace helper_test {
namespace {

using fake_engine::Bytes;
using fake_engine::kGpt;
using fake_engine::PartitionDesc;

// Sizes are built from GiB counts so that byte and sector values stay in step: 2^30 / 512 makes
// 2097152 sectors per GiB, and a 40 GiB partition is 83886080 sectors.
constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kSectorsPerGiB = kGiB / 512;

// The blob as the application reads it, written field by field at the
// offsets it reads them from.
struct ExpectedRecord {
    // Every record is 532 bytes and starts as zeros. A field that a test never sets is therefore
    // expected to be zero, because SameBlob compares every byte. A change of the record's size has
    // to be made here and in SameBlob together.
    Bytes b = Bytes(532, 0);
    // Each setter returns the record itself, so a test can take SampleRecord and overwrite just
    // the fields its case changes. The offsets count from the start of the record, not of the
    // blob.
    ExpectedRecord& u8(size_t off, uint8_t v) {
        b[off] = v;
        return *this;
    }
    ExpectedRecord& u64(size_t off, uint64_t v) {
        fake_engine::put(b, off, 8, v);
        return *this;
    }
    ExpectedRecord& text(size_t off, const std::string& s) {
        fake_engine::putText(b, off, s);
        return *this;
    }
};

// The 20 header bytes that stand before the records. Bytes 0 to 7 and 17 to 19 stay zero and are
// compared like the rest, so a listing that writes anything there fails. The defaults describe a
// machine with no Windows flags, BitLocker or APFS seen.
Bytes Header(uint32_t status, uint8_t windows = 0, uint8_t bitLocker = 0, uint8_t apfs = 0) {
    Bytes h(20, 0);
    fake_engine::put(h, 8, 4, status);
    h[12] = windows;
    h[13] = bitLocker;
    h[14] = apfs;
    h[15] = 0;  // the test machines deny nothing
    h[16] = 1;  // and have no T2 controller
    return h;
}

// The sample layout's record as the listing should give it.
ExpectedRecord SampleRecord() {
    ExpectedRecord r;
    // The sizes are bytes. The text that `list` prints for this same disk shows what several of
    // them are: 148 holds the disk's size, 156 the left partition's, 164 and 172 the minimum and
    // maximum it can be resized to (20 <- 40 -> 50 GiB), and 356 the right partition's size.
    // Offsets 0, 84, 116 and 188 stay zero for a sound plain layout; other tests fill them.
    r.text(4, "APPLE SSD SM0256G")
        .text(44, " (internal)")
        .u64(148, 64 * kGiB)
        .u64(156, 40 * kGiB)
        .u64(164, 20 * kGiB)
        .u64(172, 50 * kGiB)
        .u64(180, 12 * kGiB)
        .text(196, "Macintosh HD")
        .text(324, "disk0s2")
        .u64(356, 20 * kGiB)
        .u64(364, 9 * kGiB)
        .text(372, "BOOTCAMP")
        .text(500, "disk0s3");
    return r;
}

// Records follow the header back to back with no count or padding between them, so n records make
// 20 + 532 * n bytes. With no records the blob is the bare header.
Bytes Blob(const Bytes& header, const std::vector<ExpectedRecord>& records) {
    Bytes blob = header;
    for (const auto& r : records) {
        blob.insert(blob.end(), r.b.begin(), r.b.end());
    }
    return blob;
}

// Equal blobs, or the first offset where they differ.
::testing::AssertionResult SameBlob(const std::vector<uint8_t>& got, const Bytes& want) {
    // The common length is compared before the sizes, so a wrong byte is reported with its
    // position even when a record is also missing or extra.
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
        if (got[i] != want[i]) {
            // Turns a blob offset into one that can be looked up in the record layout: byte 556
            // gives (556 - 20) % 532 = 4, the first text field of the second record. Header bytes
            // keep their own offset.
            size_t in = i < 20 ? i : (i - 20) % 532;
            // The values are cast to int because a uint8_t would be streamed as a character.
            return ::testing::AssertionFailure()
                   << "byte " << i << (i < 20 ? " of the header" : " (record offset ")
                   << (i < 20 ? "" : std::to_string(in) + ")") << ": got " << int(got[i])
                   << ", want " << int(want[i]);
        }
    }
    // Reached once the shared bytes all agree, which leaves a missing or surplus tail as the
    // difference.
    if (got.size() != want.size()) {
        return ::testing::AssertionFailure() << got.size() << " bytes, want " << want.size();
    }
    return ::testing::AssertionSuccess();
}

// The whole message has to match, not a part of it, and it has to have been logged at the given
// level.
bool Logged(const std::string& level, const std::string& message) {
    auto m = plat::system_log::Messages(level);
    return std::find(m.begin(), m.end(), message) != m.end();
}

// The identifier is built from its byte range, so zero bytes inside it are kept. As a string it
// can be compared with, and printed beside, what Ids returns.
std::string Id(uint64_t tableHandle) {
    Bytes id = fake_engine::objectId(tableHandle);
    return std::string(id.begin(), id.end());
}

// Converts the engine's name maps to plain strings, so that one comparison checks the keys, the
// identifiers and that there are no further entries.
std::map<std::string, std::string> Ids(const std::map<std::string, orvact::ObjID_tag>& m) {
    std::map<std::string, std::string> out;
    for (const auto& [name, id] : m) {
        out[name] = std::string(id.begin(), id.end());
    }
    return out;
}

// Adds nothing to EngineTest, whose engine, machine and Initialize the tests use; it gives these
// tests a suite name of their own.
class ListingTest : public EngineTest {};

TEST_F(ListingTest, ASoundBootCampDiskIsListedWithItsSizesAndNames) {
    auto bc = fake_engine::addBootCampDisk();
    // The fake disks have to be in place before Initialize, since that is where the disks are
    // checked and the log lines below are written.
    ASSERT_EQ(Initialize(), 0u);
    EXPECT_TRUE(SameBlob(buildStateBlob(m_engine), Blob(Header(1), {SampleRecord()})));
    // The left partition alone is entered, under its device name; the right one, disk0s3, gets no
    // entry.
    EXPECT_EQ(Ids(m_engine.partitionMap()),
              (std::map<std::string, std::string>{{"disk0s2", Id(bc.left)}}));
    // Disks are entered by name when their layout is bad, so a sound disk leaves this map empty.
    EXPECT_TRUE(m_engine.diskMap().empty());
    for (const char* line :
         {"loadDisks: check started: APPLE SSD SM0256G (internal) - disk0",
          "Other partitions check passed", "Disk APPLE SSD SM0256G detected successfully"}) {
        EXPECT_TRUE(Logged("Info", line)) << line;
    }
    // The left partition's name comes from the one found by its start on
    // the engine's current manager.
    auto byStart = fake_engine::calls(129).back();
    EXPECT_EQ(byStart.handle, 0u);
    EXPECT_EQ(fake_engine::get(byStart.bytes, 8, 8), 409640u);
    EXPECT_EQ(byStart.bytes[40], 1);
}

TEST_F(ListingTest, LayoutsThatAreNotListed) {
    // One layout that must yield no record: `build` fills the empty fake, `status` is the value
    // expected in the header, and a null `log` means that no log line is looked for.
    struct Case {
        const char* name;
        std::function<void()> build;
        uint32_t status;
        const char* log;
    };
    const Case cases[] = {
        {"no disks", [] {}, 3, nullptr},
        {"an MBR disk",
         [] {
             // The disk has an NTFS partition (fsCode 4), but its flags are 0 instead of kGpt, so
             // the check ends at the partition table.
             auto d = fake_engine::addDisk("MBR", "disk0", 0, 1000);
             fake_engine::addPartition(d, {.fsCode = 4, .start = 63, .sectors = 900});
         },
         3, "GPT check failed"},
        {"EFI only, NTFS on another disk",
         [] {
             // Each disk is judged alone: the NTFS partition on disk1 does not make up for the one
             // missing beside the EFI partition on disk0.
             auto d = fake_engine::addDisk("A", "disk0", kGpt, 1000);
             fake_engine::addPartition(d, {.type = fake_engine::kEfiType, .sectors = 100});
             auto e = fake_engine::addDisk("B", "disk1", kGpt, 1000);
             fake_engine::addPartition(e, {.fsCode = 4, .sectors = 900});
         },
         2, "No other partitions"},
        {"no EFI first",
         [] {
             auto d = fake_engine::addDisk("A", "disk0", kGpt, 1000);
             fake_engine::addPartition(d, {.fsCode = 4, .sectors = 100});
             fake_engine::addPartition(d, {.type = fake_engine::kHfsType, .sectors = 100});
         },
         2, "First partition is not EFI"},
        {"Windows second",
         [] {
             auto d = fake_engine::addDisk("A", "disk0", kGpt, 1000);
             fake_engine::addPartition(d, {.type = fake_engine::kEfiType, .sectors = 100});
             fake_engine::addPartition(d, {.fsCode = 4, .sectors = 100});
         },
         1, "Second partition is not HFS or APFS"},
        {"no partner",
         [] {
             auto bc = fake_engine::addBootCampDisk();
             fake_engine::setLimits(bc.left, {});
         },
         1, "Right part check failed."},
        {"a partner that is not NTFS",
         [] {
             // The partner is set here, so the check gets past the step that "no partner" fails at
             // and stops at the right partition's file system, which is not NTFS.
             auto d = fake_engine::addDisk("A", "disk0", kGpt, 1000);
             fake_engine::addPartition(d, {.type = fake_engine::kEfiType, .sectors = 100});
             auto l = fake_engine::addPartition(d, {.type = fake_engine::kHfsType, .sectors = 100});
             auto r = fake_engine::addPartition(d, {.fsCode = 1, .sectors = 100});
             fake_engine::setLimits(l, {.partner = r});
         },
         3, "Right partition is not NTFS"},
        {"refused, the next partition sound",
         [] {
             // The right partition is not marked erroneous, and that decides the outcome: a
             // refused disk like this is dropped, while one with an erroneous right partition is
             // listed as a bad layout.
             auto bc = fake_engine::addBootCampDisk();
             fake_engine::setLimits(bc.left, {.reason = 10});
         },
         1, "Redistribute is not avaliable for any partition."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without the reset the disks of earlier cases would still be there, and a Boot Camp disk
        // among them could change the status.
        fake_engine::reset();
        c.build();
        ASSERT_EQ(Initialize(), 0u);
        // The expected blob is the header alone, so any record fails the comparison by its size.
        EXPECT_TRUE(SameBlob(buildStateBlob(m_engine), Header(c.status)));
        EXPECT_TRUE(m_engine.partitionMap().empty());
        EXPECT_TRUE(m_engine.diskMap().empty());
        if (c.log) {
            EXPECT_TRUE(Logged("Info", c.log)) << c.log;
        }
    }
}

TEST_F(ListingTest, ARefusedDiskWithAnErroneousRightPartitionIsListedAsBadLayout) {
    // The reserved partition is skipped on the way to the right partition.
    auto bc = fake_engine::addBootCampDisk(
        fake_engine::sampleLeft(), {{.type = fake_engine::kMsReservedType, .sectors = 32768}});
    // The flags are written into the partition's raw entry, which exists only after
    // addBootCampDisk has returned its handle.
    fake_engine::put(fake_engine::table().partitions[bc.right], 1138, 8, fake_engine::kErroneous);
    fake_engine::setLimits(bc.left, {.reason = 7});

    ::testing::internal::CaptureStdout();
    ASSERT_EQ(Initialize(), 0u);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string refusal =
        "Redistribute error: suitable right part is not found (APPLE SSD SM0256G (internal) - "
        "disk0)";
    // Compared whole: the refusal is printed once, and nothing else reaches standard output during
    // Initialize.
    EXPECT_EQ(out, refusal + "\n");
    EXPECT_TRUE(Logged("Critical", refusal));

    ExpectedRecord want = SampleRecord();
    // Byte 0 marks the bad layout, offset 84 now names the disk, and the two resize limits drop to
    // zero. The names and the other sizes stay as in the sound record.
    want.u8(0, 0x04).text(84, "disk0").u64(164, 0).u64(172, 0);
    EXPECT_TRUE(SameBlob(buildStateBlob(m_engine), Blob(Header(1), {want})));
    // A bad layout moves the entry from one map to the other: the disk can be found by its name,
    // its left partition cannot.
    EXPECT_TRUE(m_engine.partitionMap().empty());
    EXPECT_EQ(Ids(m_engine.diskMap()),
              (std::map<std::string, std::string>{{"disk0", Id(bc.disk)}}));
}

TEST_F(ListingTest, CoreStorageNamesTheLogicalVolumeAndItsOverhead) {
    auto addPhysicalVolumeDisk = [] {
        PartitionDesc pv = fake_engine::sampleLeft();
        pv.type = fake_engine::kCoreStorageType;
        // With no label on the partition itself, the name in the record has to come from
        // CoreStorage.
        pv.label = "";
        pv.flags = fake_engine::kCsPhysicalVolume;
        pv.csGroupName = "Macintosh HD group";
        pv.csGroupUuid = "8D3B8C8A-7C41-4F5A-9B0B-1C2D3E4F5A6B";
        fake_engine::addBootCampDisk(pv);
    };
    ExpectedRecord without = SampleRecord();
    // Offsets 116 and 188 stay zero here, as there is no logical volume to name a disk or to
    // compare sizes with.
    without.text(196, "Macintosh HD group");

    addPhysicalVolumeDisk();
    ASSERT_EQ(Initialize(), 0u);
    EXPECT_TRUE(SameBlob(buildStateBlob(m_engine), Blob(Header(1), {without})))
        << "no logical volume: the group's name";

    // The logical volume's disk comes first in the computer's order: all
    // of them are known before any disk is checked.
    fake_engine::reset();
    auto lvDisk = fake_engine::addDisk("Macintosh HD", "disk1", fake_engine::kCsLogicalVolumeDisk,
                                       40 * kSectorsPerGiB + 1000);
    // The group UUID is the same as the physical volume's, which ties the two together although
    // they lie on different disks.
    fake_engine::addPartition(lvDisk, {.type = fake_engine::kHfsType,
                                       .sectors = 40 * kSectorsPerGiB + 1000,
                                       .device = "disk1",
                                       .label = "Macintosh HD",
                                       .flags = fake_engine::kCsLogicalVolume,
                                       .csGroupUuid = "8D3B8C8A-7C41-4F5A-9B0B-1C2D3E4F5A6B"});
    addPhysicalVolumeDisk();
    ASSERT_EQ(Initialize(), 0u);
    ExpectedRecord with = SampleRecord();
    // The logical volume has 1000 sectors more than the 40 GiB partition, so offset 188 is
    // expected to hold 1000 * 512 = 512000 bytes. Its disk goes to offset 116, and its label
    // replaces the group's name.
    with.text(116, "disk1").u64(188, 1000 * 512).text(196, "Macintosh HD");
    EXPECT_TRUE(SameBlob(buildStateBlob(m_engine), Blob(Header(1), {with})));
}

TEST_F(ListingTest, AnApfsStoreNamesItsDataVolumesFromTheRegistry) {
    std::string why;
    if (!m_machine.AddGptDisk(0, 64, {{"EF00", 8, "EFI"}, {"AF0A", 32, ""}, {"0700", 0, "BC"}},
                              &why)) {
        ORV_TOOL_MISSING(why);
    }
    m_machine.WriteFile("disks/apfs.json", R"({"containers": [{"bsd_name": "disk2",
        "stores": [{"bsd_name": "disk0s2"}],
        "volumes": [{"bsd_name": "disk2s1", "name": "Macintosh HD", "role": "System"},
                    {"bsd_name": "disk2s2", "name": "Preboot", "role": "Preboot"},
                    {"bsd_name": "disk2s3", "name": "Recovery", "role": "Recovery"},
                    {"bsd_name": "disk2s4", "name": "VM", "role": "VM"},
                    {"bsd_name": "disk2s5", "name": "Macintosh HD - Data", "role": "Data"}]}]})");
    PartitionDesc store = fake_engine::sampleLeft();
    store.type = fake_engine::kApfsType;
    // The registry knows the store as "disk0s2". The listing has to match the two forms, yet keep
    // the device text as given in the record and as the map's key.
    store.device = "/dev/disk0s2";
    store.label = "";
    store.flags = fake_engine::kApfsStore;
    fake_engine::addBootCampDisk(store);
    ASSERT_EQ(Initialize(), 0u);
    ExpectedRecord want = SampleRecord();
    // Of the five volumes, those with the System and Data roles are named, joined by "|"; Preboot,
    // Recovery and VM are left out. Byte 0 of the record and the header's APFS byte are both set.
    want.u8(0, 0x10).text(196, "Macintosh HD|Macintosh HD - Data").text(324, "/dev/disk0s2");
    EXPECT_TRUE(SameBlob(buildStateBlob(m_engine), Blob(Header(1, 0, 0, 1), {want})));
    EXPECT_EQ(m_engine.partitionMap().count("/dev/disk0s2"), 1u);
}

TEST_F(ListingTest, EachDiskStartsFromNothingAndEmptyDisksDoNotStopTheListing) {
    // An APFS container disk with one partition: marked, not listed.
    auto c =
        fake_engine::addDisk("Container", "disk3", kGpt | fake_engine::kApfsContainerDisk, 1000);
    fake_engine::addPartition(c, {.type = fake_engine::kEfiType, .sectors = 100});
    // A GPT disk without partitions.
    fake_engine::addDisk("Empty", "disk4", kGpt, 1000);
    // The sound disk is added last, so that anything left over from the two before it would show
    // in its record.
    auto bc = fake_engine::addBootCampDisk();
    ASSERT_EQ(Initialize(), 0u);
    EXPECT_TRUE(SameBlob(buildStateBlob(m_engine), Blob(Header(1, 0, 0, 1), {SampleRecord()})))
        << "the sound disk's record carries nothing of the disks before it";
    EXPECT_EQ(m_engine.partitionMap().count("disk0s2"), 1u);
    auto infos = plat::system_log::Messages("Info");
    // One line for the container and one for the empty disk. The same line goes with status 2 when
    // no disk is listable; here the sound disk makes it 1.
    EXPECT_EQ(std::count(infos.begin(), infos.end(), "No other partitions"), 2);
    (void)bc;

    // Once the container has gone, the next listing no longer marks it.
    fake_engine::reset();
    // The same engine is initialized again, so an APFS mark kept from the first listing would show
    // as a 1 in header byte 14.
    fake_engine::addBootCampDisk();
    ASSERT_EQ(Initialize(), 0u);
    EXPECT_TRUE(SameBlob(buildStateBlob(m_engine), Blob(Header(1), {SampleRecord()})));
}

TEST_F(ListingTest, TheWindowsProbeStopsOnceItHasSeenBitLockerAndWindowsFlags) {
    auto bc = fake_engine::addBootCampDisk();
    fake_engine::put(fake_engine::table().partitions[bc.right], 1138, 8, fake_engine::kBitLocker);
    // Two bytes are set so that the cut can be seen: 0x1523 has to arrive in the header as 0x23.
    fake_engine::put(fake_engine::table().partitions[bc.right], 1162, 4, 0x1523);
    auto other = fake_engine::addDisk("USB", "disk1", kGpt, 1000);
    fake_engine::addPartition(other, {.fsCode = 4, .sectors = 100, .windows = 0x11});
    ASSERT_EQ(Initialize(), 0u);
    // The flags go to the header alone; the disk's record is the same as without them.
    ExpectedRecord want = SampleRecord();
    EXPECT_TRUE(SameBlob(buildStateBlob(m_engine), Blob(Header(1, 0x23, 1), {want})))
        << "the low byte of the flags; the second disk is not probed";
    // A fourth call would mean that the probe had gone on to the USB partition, whose 0x11 is
    // absent from the header as well.
    EXPECT_EQ(fake_engine::calls(162).size(), 3u);
}

TEST_F(ListingTest, TheListShowsEachRecordInOrder) {
    fake_engine::addBootCampDisk();
    // A second disk with a CoreStorage macOS side and a damaged layout.
    PartitionDesc pv = fake_engine::sampleLeft();
    pv.type = fake_engine::kCoreStorageType;
    pv.device = "disk1s2";
    pv.flags = fake_engine::kCsPhysicalVolume;
    pv.csGroupName = "Mac group";
    auto bad = fake_engine::addBootCampDisk(pv);
    // addBootCampDisk gives both disks the same names, so the second one, at index 1, is renamed
    // in its raw entry before the engine reads it.
    fake_engine::putText(fake_engine::table().disks[1].info, 2770, "External SSD");
    fake_engine::putText(fake_engine::table().disks[1].info, 2850, "disk1");
    fake_engine::put(fake_engine::table().partitions[bad.right], 1138, 8, fake_engine::kErroneous);
    // Another reason than in the bad-layout test above, with the same result: the erroneous right
    // partition is what the two have in common.
    fake_engine::setLimits(bad.left, {.reason = 1});
    ::testing::internal::CaptureStdout();
    // Standard output is captured just to keep the refusal of the second disk out of the test's
    // own output.
    ASSERT_EQ(Initialize(), 0u);
    ::testing::internal::GetCapturedStdout();

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Wait([&](OrvEngine::Completion c) { listDisksCommand(m_engine, c); }), 0u);
    // Sizes are printed in bytes, as minimum <- current -> maximum: 21474836480 is 20 GiB,
    // 42949672960 is 40 and 53687091200 is 50. A bad layout gets a single line with the disk's
    // device and no sizes, since its limits are zero.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "* Found 2 Boot Camp disks:\n"
              "- APPLE SSD SM0256G: 68719476736\n"
              "  Left: Macintosh HD (disk0s2): 21474836480 <- 42949672960 -> 53687091200\n"
              "  Right: BOOTCAMP: 21474836480\n"
              "- External SSD (disk1): bad layout\n");
}

TEST(RefusalTexts, ByReasonWithAFallback) {
    EXPECT_STREQ(redistributionRefusalText(0), "operation is allowed");
    EXPECT_STREQ(redistributionRefusalText(4), "left partition is not formated or CSPV/APFSPS");
    EXPECT_STREQ(redistributionRefusalText(13), "the disk is neither MBR nor GPT");
    // 13 is the last reason with a text of its own. 14 and -1 try the values just outside the
    // range on either side, and both have to give the fallback.
    EXPECT_STREQ(redistributionRefusalText(14), "reason is not defined");
    EXPECT_STREQ(redistributionRefusalText(-1), "reason is not defined");
}

}  // namespace
}  // namespace helper_test
