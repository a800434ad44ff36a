/*
 * Checks an exFAT volume implementation against images made by mkfs.exfat, using dump.exfat,
 * fsck.exfat and exfatlabel as independent witnesses of what is on disk. A typical test makes an
 * image in a temporary directory, may edit its raw bytes, mounts it, and compares results, logged
 * lines and state flags with expectations. Damage to a boot region is followed by a new checksum
 * when the test is about the field itself and not about the checksum. A mounted volume may write
 * to the image on close, so tests that inspect the final image let the volume object go out of
 * scope first.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/api/result_codes.h"
#include "testing/sha256.h"
#include "vozd/src/exfat/tests/exfat_test_util.h"
#include "vozd/src/facade/fs_dispatch.h"

namespace exfat_test {
namespace {

using VOZD::CFileSystemExFat;
using VOZD::exFatDirEntry;

constexpr uint64_t kMiB = 1024 * 1024;

// The volume object mounted directly on a file, without the facade.
struct Direct {
    // The image has to exist before construction, because the device is built from it here, while
    // the file system is only created and not yet mounted. A test can therefore damage the image
    // first, and must call Mount() before it asks anything about the volume.
    explicit Direct(const std::string& image, bool readOnly = false)
        : device(image, testing_dev::FileDevice::Options{512, readOnly, false, false, 0}) {
        devices[0] = &device;
        fs = VOZD::CFileSystemExFat::New(svc.mm, svc.strings, &clock, svc.log);
    }
    // Runs before the members are destroyed, so the file system can still use the device, clock
    // and services during Destroy(). Those members must outlive fs.
    ~Direct() { Close(); }
    // The result is returned unchecked because several tests expect the mount to fail. The device
    // count of 1 matches the size of devices.
    Result Mount() { return fs->Init(devices, 1, 0, &status); }
    void Close() {
        // Clearing the pointer makes a second call harmless, so a test may close early and the
        // destructor will not destroy the object twice.
        if (fs != nullptr) {
            fs->Destroy();
            fs = nullptr;
        }
    }
    std::string Label() {
        // Eleven UTF-16 units take at most 33 bytes in UTF-8, so 64 bytes hold any label with its
        // terminator.
        char label[64] = {};
        // A non-fatal check is used because the fatal ASSERT macros return without a value and
        // cannot stand in a function that returns a string. The null arguments are the values this
        // call does not ask for.
        EXPECT_EQ(fs->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, VOZD::kNameUtf8,
                                    label, sizeof(label), nullptr, nullptr),
                  api::kOk);
        return label;
    }
    VOZD::VolumeState State() {
        // Starts at a value no caller compares against, so a query that stores nothing cannot pass
        // for clean or dirty.
        VOZD::VolumeState state = VOZD::kVolumeUnchanged;
        EXPECT_EQ(fs->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, 0,
                                    &state, nullptr),
                  api::kOk);
        return state;
    }

    testing_services::EngineServices svc;
    FixedTime clock;
    testing_dev::FileDevice device;
    api::IDeviceRWBlock* devices[1] = {};
    VOZD::CFileSystemExFat* fs = nullptr;
    uint64_t status = 0;
};

// Raw edits of an image file.
std::string ReadAt(const std::string& image, uint64_t offset, size_t length) {
    // The buffer is zero-filled to its full length first, so a read that runs past the end of the
    // file yields trailing zeros and the result still has the requested size.
    std::string out(length, '\0');
    std::ifstream in(image, std::ios::binary);
    in.seekg(std::streamoff(offset));
    in.read(out.data(), std::streamsize(length));
    return out;
}

void WriteAt(const std::string& image, uint64_t offset, const void* data, size_t length) {
    // Opening for input as well as output keeps the existing content; output alone would truncate
    // the image to nothing. The stream closes on return, so the bytes are in the file before a
    // device opens it.
    std::fstream io(image, std::ios::binary | std::ios::in | std::ios::out);
    io.seekp(std::streamoff(offset));
    io.write(static_cast<const char*>(data), std::streamsize(length));
}

template <class T>
void Put(const std::string& image, uint64_t offset, T value) {
    // Writes the value in the host's byte order. On-disk exFAT fields are little-endian, so these
    // edits assume a little-endian host.
    WriteAt(image, offset, &value, sizeof(value));
}

// Recomputes the checksum sector of the boot region at `sector` (512-byte
// sectors).
void Reseal(const std::string& image, uint32_t sector) {
    // A boot region is twelve sectors: eleven that are summed, 5632 bytes, and one that holds the
    // sum. The edit must be in the file before this read, otherwise the old content is sealed
    // again.
    std::string region = ReadAt(image, uint64_t(sector) * 512, 11 * 512);
    const uint32_t sum =
        VOZD::ExFatCheckSumBoot(reinterpret_cast<const uint8_t*>(region.data()), 11 * 512);
    std::string sums(512, '\0');
    // The checksum sector repeats the same 32-bit sum over its whole length: 128 copies of 4 bytes
    // fill 512.
    for (int i = 0; i < 128; ++i) {
        std::memcpy(sums.data() + 4 * i, &sum, 4);
    }
    WriteAt(image, uint64_t(sector + 11) * 512, sums.data(), sums.size());
}

// Changes the boot sectors of both regions and reseals them.
template <class T>
void PutBoot(const std::string& image, uint32_t offset, T value) {
    // The main region starts at sector 0 and the backup at sector 12. Both get the same value and
    // a matching checksum, so a mount can neither reject the edit by checksum nor avoid it by
    // using the other region. For offset 109 the bytes written are 109 and 6144 + 109 = 6253.
    for (uint32_t region : {0u, 12u}) {
        Put(image, uint64_t(region) * 512 + offset, value);
        Reseal(image, region);
    }
}

uint64_t Number(const std::string& text) {
    // Base 0 accepts both decimal text and hexadecimal text with a 0x prefix. Text without a
    // leading number gives 0, so a field the tool did not print shows up as 0 and not as an error.
    return std::strtoull(text.c_str(), nullptr, 0);
}

// Byte offset of a cluster of a mkfs.exfat image.
uint64_t ClusterAt(const std::string& image, uint64_t cluster) {
    const uint64_t heap = Number(DumpField(image, "Cluster Heap Offset (sector offset)"));
    const uint64_t shift = Number(DumpField(image, "Sector per Cluster bits"));
    // Cluster numbers start at 2, so cluster 2 lies at the start of the heap. With a heap offset
    // of 4096 sectors and a shift of 3, cluster 5 is at sector 4096 + 3 * 8 = 4120, which is byte
    // 2109440.
    return (heap + ((cluster - 2) << shift)) * 512;
}

// Byte offset of the first free slot of the root's first cluster.
uint64_t FreeRootSlot(const std::string& image) {
    const uint64_t root = ClusterAt(image, Number(DumpField(image, "Root Cluster")));
    // 4096 bytes are 128 entries of 32 bytes. The images used here have clusters of at least 4
    // KiB, so this read stays inside the root's first cluster.
    const std::string entries = ReadAt(image, root, 4096);
    for (size_t at = 0; at < entries.size(); at += 32) {
        // A type byte of 0 marks the end of a directory, so an entry written here directly follows
        // the ones in use and is seen by a directory scan.
        if (uint8_t(entries[at]) == 0) {
            return root + at;
        }
    }
    // Offset 0 is the boot sector and can never be a directory slot, so it serves as the value for
    // no free slot.
    return 0;
}

std::string Sha(const std::string& image) {
    return plat::testing::Sha256Of(image);
}

// ---- reading what mkfs.exfat made --------------------------------------------

TEST(ExFatVolume, MountsMkfsImagesAsDumpExfatSeesThem) {
    ORV_REQUIRE_TOOL("mkfs.exfat", "dump.exfat");
    struct Case {
        const char* options;
        const char* label;
        uint32_t cluster;
    } const cases[] = {
        {"-c 4K -L SMALL4K", "SMALL4K", 4096},
        {"-c 128K -L BIG", "BIG", 131072},
        {"--pack-bitmap -L PACKED", "PACKED", 4096},
        {"-L ELEVENCHARS", "ELEVENCHARS", 4096},
        {"-c 4K", "", 4096},
    };
    TempDir tmp;
    // Each pass formats the image again with different options, so the expected cluster size and
    // label belong to that pass alone. The last case has no label and must read back as an empty
    // string.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const std::string image = MakeImage(tmp, "v.img", 64 * kMiB, c.options);
        ASSERT_FALSE(image.empty());
        Direct v(image);
        ASSERT_EQ(v.Mount(), api::kOk);
        uint64_t freeClusters = 0, total = 0;
        uint32_t cluster = 0, serialLength = 0, sector = 0;
        uint32_t serial = 0;
        char label[64] = {};
        VOZD::VolumeState state = VOZD::kVolumeUnchanged;
        ASSERT_EQ(v.fs->GetVolumeInfo(&freeClusters, &total, &cluster, &serial, 4, &serialLength,
                                      VOZD::kNameUtf8, label, sizeof(label), &state, &sector),
                  api::kOk);
        EXPECT_EQ(std::string(label), c.label);
        EXPECT_EQ(cluster, c.cluster);
        EXPECT_EQ(sector, 512u);
        EXPECT_EQ(serialLength, 4u);
        EXPECT_EQ(serial, Number(DumpField(image, "Volume Serial")));
        EXPECT_EQ(total, Number(DumpField(image, "Total Clusters")));
        EXPECT_EQ(freeClusters, Number(DumpField(image, "Free Clusters")));
        EXPECT_EQ(state, VOZD::kVolumeClean);
        EXPECT_STREQ(v.fs->GetFsName(), "exFAT");
        EXPECT_EQ(v.status, 0u);  // one FAT
        // A UTF-16 label buffer of 4 units takes 3 and the terminator.
        uint16_t wide[4] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
        ASSERT_EQ(v.fs->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                                      VOZD::kNameUtf16, wide, 4, nullptr, nullptr),
                  api::kOk);
        const size_t n = std::min<size_t>(3, std::strlen(c.label));
        for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(wide[i], uint16_t(c.label[i]));
        }
        EXPECT_EQ(wide[n], 0);
        // A serial buffer below 4 bytes.
        uint8_t shortSerial[3];
        EXPECT_EQ(v.fs->GetVolumeInfo(nullptr, nullptr, nullptr, shortSerial, 3, nullptr, 0,
                                      nullptr, 0, nullptr, nullptr),
                  api::kErrBufferTooSmall);
    }
}

TEST(ExFatVolume, MountThroughTheProbeAndUnmountLeaveTheImageAlone) {
    ORV_REQUIRE_TOOL("mkfs.exfat", "fsck.exfat");
    TempDir tmp;
    const std::string image = MakeImage(tmp, "v.img", 32 * kMiB, "-L PROBE");
    ASSERT_FALSE(image.empty());
    // Hashing the whole image catches a write anywhere in it, including a dirty flag that was set
    // and not cleared again.
    const std::string before = Sha(image);
    {
        // The inner scope ends the mount before the second hash, so writes made while unmounting
        // would be caught as well.
        Volume v(image);
        ASSERT_EQ(v.Mount(), api::kOk);
        EXPECT_EQ(v.type, VOZD::kFsExFat);
        ASSERT_NE(v.Fs(), nullptr);
        EXPECT_STREQ(v.Fs()->GetFsName(), "exFAT");
    }
    EXPECT_EQ(Sha(image), before);
}

TEST(ExFatVolume, OpenByIdFindsOnlyOpenObjects) {
    ORV_REQUIRE_TOOL("mkfs.exfat");
    TempDir tmp;
    const std::string image = MakeImage(tmp, "v.img", 32 * kMiB, "");
    ASSERT_FALSE(image.empty());
    Direct v(image);
    ASSERT_EQ(v.Mount(), api::kOk);
    VOZD::CFSObject* object = nullptr;
    // The root holds object number 1 as soon as the volume is mounted. The numbers tried below
    // belong to no open object and must give not found, including 0 and the all-ones value.
    ASSERT_EQ(v.fs->OpenByID(1, &object, false), api::kOk);
    EXPECT_EQ(object, v.fs->GetRoot());
    for (uint64_t id : {uint64_t(0), uint64_t(2), uint64_t(12345), uint64_t(0xFFFFFFFF)}) {
        EXPECT_EQ(v.fs->OpenByID(id, &object, false), api::kErrNotFound) << id;
    }
    // The root is a directory at position 0.
    EXPECT_EQ(v.fs->FindFcbByPos(0, 1), v.fs->GetRoot());
    // The second argument selects the kind of object: 1 and -1 both match the root directory,
    // while 0 does not, although the position is the same.
    EXPECT_EQ(v.fs->FindFcbByPos(0, -1), v.fs->GetRoot());
    EXPECT_EQ(v.fs->FindFcbByPos(0, 0), nullptr);
    EXPECT_TRUE(v.svc.Logged("Found dir r=1"));
}

// Numbers skip 0, all ones, and any number still in use once they wrapped.
TEST(ExFatVolume, ObjectNumbersWrapAroundPastNumbersInUse) {
    ORV_REQUIRE_TOOL("mkfs.exfat");
    TempDir tmp;
    const std::string image = MakeImage(tmp, "v.img", 32 * kMiB, "");
    ASSERT_FALSE(image.empty());
    Direct v(image);
    ASSERT_EQ(v.Mount(), api::kOk);
    const uint32_t first = v.fs->GetNextId();
    EXPECT_EQ(v.fs->GetNextId(), first + 1);
    // Sets the counter directly to just below the wrap, since reaching it by calls would take
    // about four billion of them. The next number is then 0xFFFFFFFE, and the one after it has to
    // pass the end of the range.
    v.fs->m_lastId = 0xFFFFFFFD;
    EXPECT_EQ(v.fs->GetNextId(), 0xFFFFFFFEu);
    // 0xFFFFFFFF and 0 are skipped, 1 is the root's.
    EXPECT_EQ(v.fs->GetNextId(), 2u);
    EXPECT_TRUE(v.svc.Logged("Id32 overlapped!"));
    EXPECT_NE(v.fs->State() & CFileSystemExFat::kIdsWrapped, 0u);
}

// ---- boot regions --------------------------------------------------------------

TEST(ExFatVolume, BootRegionSelection) {
    ORV_REQUIRE_TOOL("mkfs.exfat");
    TempDir tmp;
    struct Case {
        const char* name;
        void (*damage)(const std::string& image);
        Result mount;
        const char* logged;
        uint64_t validRegions;
    } const cases[] = {
        {"main sector 1 changed",
         [](const std::string& image) { Put<uint8_t>(image, 512 + 100, 0x5A); }, api::kOk,
         "Primary boot is not consistent. Use Backup boot", CFileSystemExFat::kBackupBootValid},
        {"backup sector 1 changed",
         [](const std::string& image) { Put<uint8_t>(image, 13 * 512 + 100, 0x5A); }, api::kOk,
         "Backup boot is not consistent. Use Primary boot", CFileSystemExFat::kMainBootValid},
        {"both regions changed",
         [](const std::string& image) {
             Put<uint8_t>(image, 512 + 100, 0x5A);
             Put<uint8_t>(image, 13 * 512 + 100, 0x5A);
         },
         api::kErrNotRecognised, "Primary and Backup are not consistent", 0},
        {"both valid with different checksums",
         [](const std::string& image) {
             Put<uint32_t>(image, 12 * 512 + 100, 0x01020304);  // the backup's serial
             // The new checksum makes the backup valid by itself again, so the mismatch between
             // the two regions is the only thing left to detect. The main region wins, and the
             // backup is no longer counted as valid.
             Reseal(image, 12);
         },
         api::kOk, "Primary and Backup boot does not match", CFileSystemExFat::kMainBootValid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The image is formatted again for every case, so damage from one case does not carry over
        // to the next.
        const std::string image = MakeImage(tmp, "b.img", 32 * kMiB, "-L BOOTS");
        ASSERT_FALSE(image.empty());
        c.damage(image);
        Direct v(image);
        ASSERT_EQ(v.Mount(), c.mount);
        EXPECT_TRUE(v.svc.Logged(c.logged)) << v.svc.Lines();
        if (c.mount == api::kOk) {
            // Masked to the two region flags because the state word can carry other bits too.
            EXPECT_EQ(v.fs->State() &
                          (CFileSystemExFat::kMainBootValid | CFileSystemExFat::kBackupBootValid),
                      c.validRegions);
            EXPECT_EQ(v.Label(), "BOOTS");
        }
    }
}

// With a broken main region the first flags write puts the backup's boot
// sector, with the current flags, at sector 0.
TEST(ExFatVolume, FlagsWriteAfterBackupMountRestoresSectorZero) {
    ORV_REQUIRE_TOOL("mkfs.exfat");
    TempDir tmp;
    const std::string image = MakeImage(tmp, "b.img", 32 * kMiB, "");
    ASSERT_FALSE(image.empty());
    // Saved before the mount so that the expected sector 0 comes from the untouched backup and not
    // from anything the volume wrote.
    const std::string backup = ReadAt(image, 12 * 512, 512);
    Put<uint8_t>(image, 200, 0x77);  // boot code: the main checksum fails
    Direct v(image);
    ASSERT_EQ(v.Mount(), api::kOk);
    // This changes only the flags held in memory. UpdateBootFlags() is what carries them to disk,
    // and here it also has to replace the broken sector 0.
    v.fs->m_volumeFlags |= VOZD::kExFatVolumeDirty;
    ASSERT_EQ(v.fs->UpdateBootFlags(), api::kOk);
    EXPECT_NE(v.fs->State() & CFileSystemExFat::kMainBootValid, 0u);
    // Byte 106 is the low byte of the volume flags. Apart from the dirty bit there, sector 0 must
    // equal the backup's sector byte for byte, so the 0x77 written at byte 200 must be gone.
    std::string expected = backup;
    expected[106] = char(uint8_t(expected[106]) | VOZD::kExFatVolumeDirty);
    EXPECT_EQ(ReadAt(image, 0, 512), expected);
}

TEST(ExFatVolume, AndroidSignatureIsRepairedInMemoryAndMountsDirty) {
    ORV_REQUIRE_TOOL("mkfs.exfat");
    TempDir tmp;
    const std::string image = MakeImage(tmp, "a.img", 32 * kMiB, "-L DROID");
    ASSERT_FALSE(image.empty());
    // The jump code takes bytes 0 to 2 and the file system name starts at byte 3. The eight bytes
    // replace the jump code and the first letter of EXFAT; the remaining letters are written as
    // they were.
    WriteAt(image, 0, "RRaAXFAT", 8);
    WriteAt(image, 484, "rrAa", 4);
    // With a valid checksum the main region is judged by its signature and not dropped as
    // inconsistent, which would lead to the intact backup instead.
    Reseal(image, 0);
    const std::string before = Sha(image);
    {
        Direct v(image, true);
        ASSERT_EQ(v.Mount(), api::kOk);
        EXPECT_TRUE(v.svc.Logged("broken by Android"));
        EXPECT_NE(v.fs->State() & CFileSystemExFat::kSignatureRepaired, 0u);
        EXPECT_EQ(v.State(), VOZD::kVolumeDirty);
        EXPECT_EQ(v.Label(), "DROID");
    }
    EXPECT_EQ(Sha(image), before);  // in memory only
    // Without "rrAa" it is not exFAT.
    WriteAt(image, 484, "xxxx", 4);
    Reseal(image, 0);
    // Changes sector 1 of the backup without a new checksum, so the backup is invalid and the
    // unrecognised main region decides the result.
    Put<uint8_t>(image, 13 * 512, 0x11);  // and no backup to fall back on
    Direct w(image, true);
    EXPECT_EQ(w.Mount(), api::kErrNotRecognised);
}

// ---- the root's system entries -------------------------------------------------

TEST(ExFatVolume, RootSystemEntriesThatAreNotExFat) {
    ORV_REQUIRE_TOOL("mkfs.exfat", "dump.exfat");
    TempDir tmp;
    struct Case {
        const char* name;
        uint8_t type;
        const char* logged;
    } const cases[] = {
        {"second label", 0x83, "Label already exists"},
        {"second up-case table", 0x82, "Upcase already exists"},
        {"critical primary of an unknown type", 0x86, "Unknown critical primary type 86"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = MakeImage(tmp, "r.img", 32 * kMiB, "-L ROOT");
        ASSERT_FALSE(image.empty());
        const uint64_t slot = FreeRootSlot(image);
        ASSERT_NE(slot, 0u);
        // Apart from its type the entry is all zeros, so a refusal rests on the type: a fresh
        // image already has one label and one up-case table, and 0x86 is in use, critical and
        // primary but not known.
        exFatDirEntry entry{};
        entry.EntryType = c.type;
        WriteAt(image, slot, &entry, sizeof(entry));
        Direct v(image);
        EXPECT_EQ(v.Mount(), api::kErrNotRecognised);
        EXPECT_TRUE(v.svc.Logged(c.logged)) << v.svc.Lines();
    }
    // Benign and secondary types past 0x86 are skipped.
    for (uint8_t type : {uint8_t(0xA0), uint8_t(0xE1), uint8_t(0xC5)}) {
        SCOPED_TRACE(int(type));
        const std::string image = MakeImage(tmp, "r.img", 32 * kMiB, "-L ROOT");
        exFatDirEntry entry{};
        entry.EntryType = type;
        WriteAt(image, FreeRootSlot(image), &entry, sizeof(entry));
        Direct v(image);
        EXPECT_EQ(v.Mount(), api::kOk);
    }
}

TEST(ExFatVolume, DamagedUpCaseTable) {
    ORV_REQUIRE_TOOL("mkfs.exfat", "dump.exfat");
    TempDir tmp;
    const std::string image = MakeImage(tmp, "u.img", 32 * kMiB, "");
    ASSERT_FALSE(image.empty());
    const uint64_t table = ClusterAt(image, Number(DumpField(image, "Upcase table start cluster")));
    // A changed mapping: the checksum no longer matches.
    Put<uint16_t>(image, table + 200, 0x1234);
    {
        // A read-only mount tolerates the damage by using the built-in table. The writable mount
        // at the end of the test must refuse the same image.
        Direct v(image, true);
        ASSERT_EQ(v.Mount(), api::kOk);
        EXPECT_TRUE(v.svc.Logged("CheckSum failed for UpCase table"));
        EXPECT_EQ(v.fs->UpCase()['a'], 'A');
        EXPECT_EQ(v.fs->UpCase()[0x3B1], 0x391);  // Greek alpha: the built-in mapping
    }
    Direct w(image);
    EXPECT_EQ(w.Mount(), api::kErrInconsistent);
}

// ---- writing volume information -------------------------------------------------

TEST(ExFatVolume, SetVolumeInfoRoundTripsThroughTheTools) {
    ORV_REQUIRE_TOOL("mkfs.exfat", "fsck.exfat", "exfatlabel", "dump.exfat");
    TempDir tmp;
    struct Case {
        const char* name;
        const char* options;
        const char* label;
        const char* stored;
    } const cases[] = {
        {"replace", "-L OLD", "NEWLABEL", "NEWLABEL"},
        {"add", "", "Added", "Added"},
        {"twenty bytes keep eleven units", "-L X", "ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = MakeImage(tmp, "l.img", 32 * kMiB, c.options);
        ASSERT_FALSE(image.empty());
        const uint32_t serial = 0x1234ABCD;
        {
            // The scope closes the volume before fsck.exfat runs. Changing the label sets the
            // dirty flag on disk, and only the close clears it.
            Direct v(image);
            ASSERT_EQ(v.Mount(), api::kOk);
            ASSERT_EQ(
                v.fs->SetVolumeInfo(&serial, 4, VOZD::kNameUtf8, c.label, VOZD::kVolumeUnchanged),
                api::kOk);
            EXPECT_EQ(v.Label(), c.stored);
            EXPECT_TRUE(v.svc.Logged("SetVolumeInfo: serial, label, "));
        }
        std::string out;
        ASSERT_TRUE(FsckClean(image, &out)) << out;
        ASSERT_EQ(Sh("exfatlabel " + Quote(image) + " 2>/dev/null", &out), 0);
        EXPECT_NE(out.find(std::string("label: ") + c.stored), std::string::npos) << out;
        EXPECT_EQ(Number(DumpField(image, "Volume Serial")), serial);
        Direct again(image);
        ASSERT_EQ(again.Mount(), api::kOk);
        EXPECT_EQ(again.Label(), c.stored);
        // Both regions still agree.
        EXPECT_NE(again.fs->State() & CFileSystemExFat::kBackupBootValid, 0u);
    }
}

TEST(ExFatVolume, SetVolumeInfoDirtyStateAndLabelRemoval) {
    ORV_REQUIRE_TOOL("mkfs.exfat", "fsck.exfat", "dump.exfat");
    TempDir tmp;
    const std::string image = MakeImage(tmp, "d.img", 32 * kMiB, "-L GONE");
    ASSERT_FALSE(image.empty());
    {
        Direct v(image);
        ASSERT_EQ(v.Mount(), api::kOk);
        ASSERT_EQ(v.fs->SetVolumeInfo(nullptr, 0, 0, nullptr, VOZD::kVolumeDirty), api::kOk);
        EXPECT_EQ(v.State(), VOZD::kVolumeDirty);
        const uint32_t serial = 1;
        // The length must cover the full 32-bit number; three bytes are refused as an invalid
        // argument.
        EXPECT_EQ(v.fs->SetVolumeInfo(&serial, 3, 0, nullptr, VOZD::kVolumeUnchanged),
                  api::kErrInvalid);
    }
    // Dirty on disk, and it stays so across a clean close.
    EXPECT_NE(uint8_t(ReadAt(image, 106, 1)[0]) & VOZD::kExFatVolumeDirty, 0);
    {
        Direct v(image);
        ASSERT_EQ(v.Mount(), api::kOk);
        EXPECT_EQ(v.State(), VOZD::kVolumeDirty);
        // An empty label removes the stored one, while a null label, as in the calls above, leaves
        // it alone. The same call also clears the dirty state that the earlier session set on
        // purpose.
        ASSERT_EQ(v.fs->SetVolumeInfo(nullptr, 0, VOZD::kNameUtf8, "", VOZD::kVolumeClean),
                  api::kOk);
        EXPECT_EQ(v.Label(), "");
    }
    EXPECT_EQ(uint8_t(ReadAt(image, 106, 1)[0]) & VOZD::kExFatVolumeDirty, 0);
    std::string out;
    EXPECT_TRUE(FsckClean(image, &out)) << out;
    Direct v(image);
    ASSERT_EQ(v.Mount(), api::kOk);
    EXPECT_EQ(v.Label(), "");
    EXPECT_EQ(v.State(), VOZD::kVolumeClean);
}

// The first write past the boot regions sets VolumeDirty on disk; a clean
// close clears it again.
TEST(ExFatVolume, VolumeDirtyFromTheFirstWriteToACleanClose) {
    ORV_REQUIRE_TOOL("mkfs.exfat", "fsck.exfat");
    TempDir tmp;
    const std::string image = MakeImage(tmp, "w.img", 32 * kMiB, "-L BEFORE");
    ASSERT_FALSE(image.empty());
    // Reads the flag from the image file itself while the volume may still be mounted, so it shows
    // what has reached the file and not what the volume holds in memory.
    auto dirtyOnDisk = [&] {
        return (uint8_t(ReadAt(image, 106, 1)[0]) & VOZD::kExFatVolumeDirty) != 0;
    };
    {
        Direct v(image);
        ASSERT_EQ(v.Mount(), api::kOk);
        EXPECT_FALSE(dirtyOnDisk());  // mounting writes nothing
        ASSERT_EQ(v.fs->SetVolumeInfo(nullptr, 0, VOZD::kNameUtf8, "AFTER", VOZD::kVolumeUnchanged),
                  api::kOk);
        // The label lives in the root directory, past the boot regions, so this change must
        // already have marked the volume dirty although the call asked for no change of state.
        EXPECT_TRUE(dirtyOnDisk());
    }
    EXPECT_FALSE(dirtyOnDisk());
    std::string out;
    EXPECT_TRUE(FsckClean(image, &out)) << out;
    // A volume marked dirty on purpose stays so.
    {
        Direct v(image);
        ASSERT_EQ(v.Mount(), api::kOk);
        // The same kind of write as above, but with an explicit dirty state. Closing must tell
        // this request apart from the flag that is set automatically for the length of a session.
        ASSERT_EQ(v.fs->SetVolumeInfo(nullptr, 0, VOZD::kNameUtf8, "MARKED", VOZD::kVolumeDirty),
                  api::kOk);
    }
    EXPECT_TRUE(dirtyOnDisk());
}

// ---- devices that do not fit --------------------------------------------------

TEST(ExFatVolume, DeviceSmallerThanTheVolumeMountsReadOnly) {
    ORV_REQUIRE_TOOL("mkfs.exfat");
    TempDir tmp;
    const std::string image = MakeImage(tmp, "s.img", 64 * kMiB, "-L SHORT");
    ASSERT_FALSE(image.empty());
    // The boot sector still describes 64 MiB while the file now ends at 40 MiB, so the volume
    // reaches past its device.
    ASSERT_EQ(Sh("truncate -s 40M " + Quote(image)), 0);
    const std::string before = Sha(image);
    {
        Direct v(image);
        ASSERT_EQ(v.Mount(), api::kOk);
        EXPECT_TRUE(v.fs->IsReadOnly());
        EXPECT_TRUE(v.svc.Logged("Boot's size of Volume is greater then allowed in RWBlock!!"));
        EXPECT_TRUE(v.svc.Logged("Mount in read-only"));
        EXPECT_EQ(v.Label(), "SHORT");
        const uint32_t serial = 7;
        EXPECT_EQ(v.fs->SetVolumeInfo(&serial, 4, VOZD::kNameUtf8, "NEW", VOZD::kVolumeDirty),
                  api::kErrReadOnly);
        EXPECT_EQ(v.fs->Flush(false), api::kOk);
        // Whatever path a write takes, the device is not reached.
        uint8_t zeros[512] = {};
        // Offset 1 MiB is well inside the 40 MiB that remain, so the refusal comes from the
        // read-only state and not from a range check.
        EXPECT_EQ(v.fs->GetDevice()->WriteBytes(uint64_t(1) << 20, zeros, sizeof(zeros), 0),
                  api::kErrReadOnly);
        uint64_t status = 0;
        // Initialising again must not lose the read-only state, since the device is still too
        // small.
        EXPECT_EQ(v.fs->ReInit(0, &status), api::kOk);
        EXPECT_TRUE(v.fs->IsReadOnly());
    }
    EXPECT_EQ(Sha(image), before);
}

// ---- hostile images --------------------------------------------------------------

TEST(ExFatVolume, HostileBootAndRootAreRefusedWithoutCrashing) {
    ORV_REQUIRE_TOOL("mkfs.exfat", "dump.exfat");
    TempDir tmp;
    struct Case {
        const char* name;
        void (*damage)(const std::string& image);
    } const cases[] = {
        {"cluster shift past 25", [](const std::string& i) { PutBoot<uint8_t>(i, 109, 17); }},
        {"sector shift past 12", [](const std::string& i) { PutBoot<uint8_t>(i, 108, 13); }},
        {"FAT past the volume", [](const std::string& i) { PutBoot<uint32_t>(i, 80, 0xFFFFFF00); }},
        {"FAT length past the volume",
         [](const std::string& i) { PutBoot<uint32_t>(i, 84, 0x7FFFFFFF); }},
        {"heap past the volume",
         [](const std::string& i) { PutBoot<uint32_t>(i, 88, 0xFFFFFFF0); }},
        {"cluster count past the volume",
         [](const std::string& i) { PutBoot<uint32_t>(i, 92, 0xFFFFFFF5); }},
        {"volume length overflowing",
         [](const std::string& i) { PutBoot<uint64_t>(i, 72, ~uint64_t(0)); }},
        {"root cluster outside the heap",
         [](const std::string& i) { PutBoot<uint32_t>(i, 96, 0xFFFFFFF0); }},
        {"self-looping root chain",
         [](const std::string& i) {
             const uint64_t root = Number(DumpField(i, "Root Cluster"));
             const uint64_t fat = Number(DumpField(i, "FAT Offset")) * 512;
             // FAT entries are 4 bytes wide and hold the number of the next cluster. If the root
             // is cluster 5, the entry at fat + 20 becomes 5, and following the chain never
             // reaches an end.
             Put<uint32_t>(i, fat + 4 * root, uint32_t(root));
         }},
        {"bitmap chain outside the heap",
         [](const std::string& i) {
             const uint64_t root = ClusterAt(i, Number(DumpField(i, "Root Cluster")));
             const std::string entries = ReadAt(i, root, 4096);
             for (size_t at = 0; at < entries.size(); at += 32) {
                 if (uint8_t(entries[at]) == 0x81) {
                     // Offset 20 of the bitmap's entry holds its first cluster, and the new value
                     // is far outside the heap of a 16 MiB volume.
                     Put<uint32_t>(i, root + at + 20, 0xFFFFFF00);
                 }
             }
         }},
        {"up-case longer than any table",
         [](const std::string& i) {
             const uint64_t root = ClusterAt(i, Number(DumpField(i, "Root Cluster")));
             const std::string entries = ReadAt(i, root, 4096);
             for (size_t at = 0; at < entries.size(); at += 32) {
                 if (uint8_t(entries[at]) == 0x82) {
                     // Offset 24 of the up-case entry holds its length in bytes. Nearly 1 TiB must
                     // be refused before it is used as the size of an allocation.
                     Put<uint64_t>(i, root + at + 24, 0xFFFFFFFFFFull);
                 }
             }
         }},
        {"file set counting past the directory",
         [](const std::string& i) {
             exFatDirEntry entry{};
             entry.EntryType = VOZD::kExFatEntryFile;
             // The set claims 255 further entries, 255 * 32 = 8160 bytes, although the root's
             // 4096-byte cluster ends long before that.
             entry.file.SecondaryCount = 255;
             const uint64_t slot = FreeRootSlot(i);
             WriteAt(i, slot, &entry, sizeof(entry));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = MakeImage(tmp, "h.img", 16 * kMiB, "-c 4K");
        ASSERT_FALSE(image.empty());
        c.damage(image);
        Volume v(image);
        const Result r = v.Mount();
        // Both outcomes are accepted, because some damage is only met while directories are read.
        // What matters is that a refusal uses one of the two expected codes and that a mounted
        // volume can be listed to the end.
        if (r == api::kOk) {
            // What mounted can be walked.
            std::map<std::string, FileInfo> files;
            v.List(&files);
        } else {
            EXPECT_TRUE(r == api::kErrNotRecognised || r == api::kErrInconsistent) << std::hex << r;
        }
        uint8_t* bitmap = nullptr;
        uint64_t bits = 0, errors = 0;
        uint32_t shift = 0;
        // The bitmap builder reads the device by itself, so the same damage is tried on it
        // whatever the mount returned. On success the caller owns the bitmap and frees it through
        // the same memory manager; on failure the pointer must still be null.
        const Result m = VOZD::ExFatGetVolumeMetaBitmap(v.svc.mm, &v.device, nullptr, &bitmap,
                                                        &bits, &shift, &errors);
        if (m == api::kOk) {
            v.svc.mm->Free(bitmap);
        } else {
            EXPECT_EQ(bitmap, nullptr);
        }
    }
}

// ---- the metadata bitmap ---------------------------------------------------------

TEST(ExFatVolume, MetadataBitmapHoldsTheClustersTheToolsReport) {
    ORV_REQUIRE_TOOL("mkfs.exfat", "dump.exfat");
    TempDir tmp;
    for (const char* options : {"-c 4K", "-c 32K", "--pack-bitmap"}) {
        SCOPED_TRACE(options);
        const std::string image = MakeImage(tmp, "m.img", 64 * kMiB, options);
        ASSERT_FALSE(image.empty());
        testing_services::EngineServices svc;
        testing_dev::FileDevice device(image, testing_dev::FileDevice::Options{512, true, false});
        uint8_t* bitmap = nullptr;
        uint64_t bits = 0, errors = 0;
        uint32_t shift = 0;
        ASSERT_EQ(VOZD::ExFatGetVolumeMetaBitmap(svc.mm, &device, nullptr, &bitmap, &bits, &shift,
                                                 &errors),
                  api::kOk);
        const uint64_t clusterSize = Number(DumpField(image, "Cluster size"));
        // The bitmap counts from the start of the volume in units of one cluster, not from the
        // heap. With a heap at sector 4096 and 4 KiB clusters, 4096 * 512 / 4096 = 512 bits come
        // before it.
        const uint64_t heapBit =
            Number(DumpField(image, "Cluster Heap Offset (sector offset)")) * 512 / clusterSize;
        EXPECT_EQ(uint64_t(1) << shift, clusterSize);
        EXPECT_EQ(bits, heapBit + Number(DumpField(image, "Cluster Count")));
        EXPECT_EQ(errors, 0u);
        // Cluster 2 is the first of the heap, so it maps to bit heapBit itself.
        auto bit = [&](uint64_t cluster) { return VOZD::GetBit(bitmap, heapBit + cluster - 2); };
        // Everything before the heap, and the three system objects.
        EXPECT_TRUE(VOZD::AreBitsSet(bitmap, 0, heapBit));
        std::vector<std::pair<uint64_t, uint64_t>> objects = {
            {Number(DumpField(image, "Bitmap start cluster")),
             Number(DumpField(image, "Bitmap size"))},
            {Number(DumpField(image, "Upcase table start cluster")),
             Number(DumpField(image, "Upcase table size"))},
            {Number(DumpField(image, "Root Cluster")), 1},
        };
        uint64_t used = 0;
        for (const auto& [first, length] : objects) {
            // Rounds up to whole clusters: 5000 bytes in 4096-byte clusters give 9095 / 4096 = 2.
            const uint64_t n = (length + clusterSize - 1) / clusterSize;
            for (uint64_t c = first; c < first + n; ++c) {
                EXPECT_TRUE(bit(c)) << "cluster " << c;
            }
            used += n;
        }
        // Nothing else in the heap.
        const uint64_t clusters = Number(DumpField(image, "Cluster Count"));
        // The loop above shows that the expected bits are set; the equal total shows that no
        // others are.
        EXPECT_EQ(VOZD::GetNumberOfSetBits(bitmap, heapBit, clusters), used);
        svc.mm->Free(bitmap);
    }
}

// A directory whose stream points back at the root ends the walk with an
// error instead of looping.
TEST(ExFatVolume, MetadataBitmapWalkSurvivesADirectoryCycle) {
    ORV_REQUIRE_TOOL("mkfs.exfat", "dump.exfat");
    TempDir tmp;
    const std::string image = MakeImage(tmp, "c.img", 16 * kMiB, "-c 4K");
    ASSERT_FALSE(image.empty());
    const uint32_t root = uint32_t(Number(DumpField(image, "Root Cluster")));
    exFatDirEntry set[3] = {};
    set[0].EntryType = VOZD::kExFatEntryFile;
    // The file entry is followed by two secondaries, the stream entry and one name entry, which is
    // enough for the one-letter name.
    set[0].file.SecondaryCount = 2;
    set[0].file.FileAttributes = VOZD::kExFatAttrDirectory;
    set[1].EntryType = VOZD::kExFatEntryStream;
    // Only the allocation flag is set, so the data is not marked as contiguous and its clusters
    // are found through the FAT.
    set[1].stream.GeneralSecondaryFlags = VOZD::kExFatAllocationPossible;
    set[1].stream.NameLength = 1;
    // Pointing the directory at the root's own cluster closes the loop: the root contains d, and
    // the content of d is the root again.
    set[1].stream.FirstCluster = root;
    set[1].stream.DataLength = 4096;
    set[1].stream.ValidDataLength = 4096;
    set[2].EntryType = VOZD::kExFatEntryName;
    set[2].name.FileName[0] = 'd';
    WriteAt(image, FreeRootSlot(image), set, sizeof(set));
    testing_services::EngineServices svc;
    testing_dev::FileDevice device(image, testing_dev::FileDevice::Options{512, true, false});
    uint8_t* bitmap = nullptr;
    uint64_t bits = 0, errors = 0;
    uint32_t shift = 0;
    // The damage does not fail the call as a whole. The bitmap is still returned and has to be
    // freed, and the cycle is reported through the error count, exactly once.
    ASSERT_EQ(
        VOZD::ExFatGetVolumeMetaBitmap(svc.mm, &device, nullptr, &bitmap, &bits, &shift, &errors),
        api::kOk);
    EXPECT_EQ(errors, 1u);
    svc.mm->Free(bitmap);
}

TEST(ExFatVolume, MetadataBitmapThroughTheDispatcherRow) {
    ORV_REQUIRE_TOOL("mkfs.exfat");
    TempDir tmp;
    const std::string image = MakeImage(tmp, "d.img", 16 * kMiB, "");
    ASSERT_FALSE(image.empty());
    testing_services::EngineServices svc;
    testing_dev::FileDevice device(image, testing_dev::FileDevice::Options{512, true, false});
    const VOZD::FsDispatchRow row = VOZD::GetFsDispatchRow(VOZD::kFsExFat);
    // The row's function pointer may be null, so it is checked before the call, and with a fatal
    // check because the test would otherwise call through it.
    ASSERT_NE(row.metaBitmap, nullptr);
    uint8_t* bitmap = nullptr;
    uint64_t bits = 0, count = 0;
    uint32_t shift = 0;
    ASSERT_EQ(
        row.metaBitmap(VOZD::kFsExFat, svc.mm, &device, nullptr, 0, &bitmap, &bits, &shift, &count),
        api::kOk);
    EXPECT_NE(bits, 0u);
    svc.mm->Free(bitmap);
}

}  // namespace
}  // namespace exfat_test
