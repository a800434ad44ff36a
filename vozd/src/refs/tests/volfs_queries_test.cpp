// The volume's open-record tree, its answers at the framework boundary and
// the volume queries over an engine volume with a boot sector: serial
// number, label, sizes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_record.h"
#include "vozd/src/refs/refs1_schema.h"
#include "vozd/src/refs/refs1_trctx.h"
#include "vozd/src/refs/refs_boot.h"
#include "vozd/src/refs/refs_rows.h"
#include "vozd/src/refs/tests/refs1_kit.h"

namespace {

using namespace VOZD;

constexpr uint64_t kPages = 4096;  // a 64 MiB engine image
constexpr size_t kBytes = size_t(kPages) * kRefs1BlockSize;
// QueryFixture passes this to Start when it builds a volume. The read-only test passes null there
// to open one that already exists.
const uint8_t kGuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A volume whose tables the test reaches.
class QueryVolume : public CFileSystemRefs1 {
public:
    // The only way to get a QueryVolume, as the constructor is private. It returns null if the
    // allocation or MakeServices fails, and a half-made volume is destroyed first.
    static QueryVolume* Make(refs1_test::EngineServices& services) {
        auto* volume = new (services.mm) QueryVolume(services);
        if (volume != nullptr && volume->MakeServices() != api::kOk) {
            volume->Destroy();
            return nullptr;
        }
        return volume;
    }
    // The volume information table with its record, as a mount leaves it.
    Result MakeInfoTable() {
        // Needs the schemas in place, because the table is created under kRefs1VolumeInfoSchema.
        // Each later step runs only if the one before it succeeded, and the first failure is
        // returned.
        Result status =
            CreateDurableTableObject(&m_volumeInfoTable, m_trctx, kRefs1VolumeInfoObject,
                                     kRefs1VolumeInfoSchema, false, false);
        if (status != api::kOk) {
            return status;
        }
        RefsVolumeInfo1 info{};
        info.MajorVersion = 1;
        info.MinorVersion = 1;
        uint64_t key = kRefs1VolumeInfoRow;
        const CmsRow row(&key, 8, &info, sizeof(info));
        status = m_volumeInfoTable->InsertRow(m_trctx, &row, 90, 0);
        if (status == api::kOk) {
            status = m_trctx->Commit(false);
        }
        if (status == api::kOk) {
            // Runs after the row is committed and needs a commit of its own, which is the one in
            // the return statement.
            status = m_volumeInfoTable->UpdateBoundTrees(m_trctx, nullptr, 3, nullptr);
        }
        return status != api::kOk ? status : m_trctx->Commit(false);
    }
    // Volumes in these tests start through InitFromDevice and Start instead of Init, so a test
    // that needs the mounted state sets the flag itself.
    void MarkMountedForTest() { m_volumeFlags |= kRefs1Mounted; }

private:
    explicit QueryVolume(refs1_test::EngineServices& services)
        : CFileSystemRefs1(services.mm, services.strings, nullptr, services.log) {}
};

// The boot sector at the start and the end of a device, BootSize bytes
// checksummed.
void WriteBoot(api::IDeviceRWBlock* device, uint16_t bootSize, uint64_t serial) {
    std::vector<uint8_t> sector(512, 0);
    auto* boot = reinterpret_cast<RefsBoot*>(sector.data());
    std::memcpy(boot->Signature, "ReFS", 4);
    std::memcpy(boot->RecordTag, "FSRS", 4);
    boot->BootSize = bootSize;
    boot->SectorsPerVolume = device->GetNumberOfBytes() / 512;
    boot->BytesPerSector = 512;
    boot->SectorsPerCluster = 128;
    boot->MajorVersion = 1;
    boot->MinorVersion = 1;
    boot->SerialNumber = serial;
    // Computed last, over bootSize bytes only: with 0x60 the rest of the sector is not covered. A
    // failed ASSERT below leaves just this function, not the calling test.
    boot->BootCheckSum = boot->CheckSum(bootSize);
    ASSERT_EQ(device->WriteBytes(0, sector.data(), 512, 0), api::kOk);
    ASSERT_EQ(device->WriteBytes(device->GetNumberOfBytes() - 512, sector.data(), 512, 0),
              api::kOk);
}

std::vector<uint8_t> Sector(api::IDeviceRWBlock* device, uint64_t offset) {
    std::vector<uint8_t> sector(512, 0);
    EXPECT_EQ(device->ReadBytes(offset, sector.data(), 512, 0), api::kOk);
    return sector;
}

struct QueryFixture {
    refs1_test::EngineServices services;
    // device wraps memory, so memory has to be declared first. Reading or writing memory directly
    // goes past the wrapper's write count and its limits.
    testing_dev::MemDevice memory{kBytes, 512};
    testing_dev::CutDevice device{&memory};
    QueryVolume* volume = nullptr;

    explicit QueryFixture(uint16_t bootSize = 512) {
        // The order matters: the boot sector comes before the volume, Start before the schemas,
        // and the schemas before the table that uses one. The boot sector is written to memory
        // directly, so it does not count in device.writes.
        WriteBoot(&memory, bootSize, 0x1122334455667788u);
        volume = QueryVolume::Make(services);
        EXPECT_NE(volume, nullptr);
        EXPECT_EQ(volume->InitFromDevice(&device), api::kOk);
        EXPECT_EQ(volume->Start(volume->GetVolumeContext(), kGuid, 64, 8), api::kOk)
            << services.Lines();
        EXPECT_EQ(volume->GetSchemaTable()->InitializeRefsSchemas(volume->GetVolumeContext()),
                  api::kOk);
        EXPECT_EQ(volume->MakeInfoTable(), api::kOk) << services.Lines();
    }
    ~QueryFixture() {
        // A test may destroy the volume early and set the pointer to null; otherwise it goes here,
        // while the devices and services still exist.
        if (volume != nullptr) {
            volume->Destroy();
        }
    }
    // Puts the sector through the same check a mount relies on, so a wrong checksum or size makes
    // it false.
    bool BootAccepted(uint64_t offset) {
        const std::vector<uint8_t> sector = Sector(&memory, offset);
        return reinterpret_cast<const RefsBoot*>(sector.data())
            ->Check(kBytes, 512, 1, "Primary Refs1", nullptr);
    }
};

std::u16string Label(CFileSystemRefs1* volume) {
    // The buffer starts zeroed, so the string built from it ends even when nothing was written for
    // an empty label.
    uint16_t units[64] = {};
    EXPECT_EQ(volume->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, kNameUtf16,
                                    units, 64, nullptr, nullptr),
              api::kOk);
    return std::u16string(reinterpret_cast<const char16_t*>(units));
}

TEST(Refs1OpenRecords, TreeKeepsOneRecordPerIdInOrder) {
    refs1_test::EngineServices services;
    CFileSystemRefs1* volume =
        CFileSystemRefs1::Create(services.mm, services.strings, nullptr, services.log);
    ASSERT_NE(volume, nullptr);
    // Ids that order differently by High than by Low, and by the low bits.
    const SmsBigIdentifier1 ids[] = {{0x700, 5},      {0x600, 0}, {0x700, 0}, {0x520, 0x100},
                                     {0x600, 0x2510}, {0x520, 0}, {0x700, 1}, {0x600, 7}};
    std::vector<CFileReFsRecord1*> made;
    for (const SmsBigIdentifier1& id : ids) {
        // Each new id starts with one reference, which the test owns and has to release.
        CFileReFsRecord1* record = volume->CreateFileReFsRecord(id);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->RefCount(), 1);
        EXPECT_EQ(record->PackedId(), id.Pack());
        made.push_back(record);
    }
    EXPECT_EQ(volume->OpenRecordCount(), 8u);
    // The same id gives the same record with one more reference.
    CFileReFsRecord1* again = volume->CreateFileReFsRecord({0x600, 0x2510});
    EXPECT_EQ(again, made[4]);
    EXPECT_EQ(again->RefCount(), 2);
    EXPECT_EQ(volume->FindFileReFsRecord({0x600, 0x2510}), made[4]);
    // A miss returns null and creates nothing, which the unchanged count on the next line
    // confirms.
    EXPECT_EQ(volume->FindFileReFsRecord({0x600, 0x2511}), nullptr);
    EXPECT_EQ(volume->OpenRecordCount(), 8u);
    // Gives back only the second reference, so the record stays in the tree with the first one.
    again->Release();

    // High first, then Low, both unsigned.
    std::vector<SmsBigIdentifier1> order;
    // The visitor is a plain function without captures, so the result vector travels through the
    // argument pointer. Returning true keeps the walk going.
    volume->VisitRecords(
        [](CFileReFsRecord1* record, void* argument) {
            static_cast<std::vector<SmsBigIdentifier1>*>(argument)->push_back(record->Id());
            return true;
        },
        &order);
    const std::vector<SmsBigIdentifier1> expected = {{0x520, 0}, {0x520, 0x100},  {0x600, 0},
                                                     {0x600, 7}, {0x600, 0x2510}, {0x700, 0},
                                                     {0x700, 1}, {0x700, 5}};
    EXPECT_EQ(order, expected);

    // The last reference takes a record out of the tree; the others stay.
    made[4]->Release();
    EXPECT_EQ(volume->FindFileReFsRecord({0x600, 0x2510}), nullptr);
    EXPECT_EQ(volume->OpenRecordCount(), 7u);
    EXPECT_EQ(volume->FindFileReFsRecord({0x700, 5}), made[0]);
    // Index 4 is skipped because its last reference is already gone and the pointer must not be
    // used again.
    for (size_t i = 0; i < made.size(); ++i) {
        if (i != 4) {
            made[i]->Release();
        }
    }
    EXPECT_EQ(volume->OpenRecordCount(), 0u);
    volume->Destroy();
}

TEST(Refs1OpenRecords, TeardownLetsGoOfRecordsLeftOpen) {
    refs1_test::EngineServices services;
    CFileSystemRefs1* volume =
        CFileSystemRefs1::Create(services.mm, services.strings, nullptr, services.log);
    ASSERT_NE(volume, nullptr);
    CFileReFsRecord1* directory = volume->CreateFileReFsRecord({0x700, 0});
    CFileReFsRecord1* file = volume->CreateFileReFsRecord({0x700, 3});
    ASSERT_NE(directory, nullptr);
    ASSERT_NE(file, nullptr);
    // The directory has one reference from its creation, and SetParent adds the file's. The
    // Release below then leaves only the one the file holds.
    file->SetParent(directory);
    file->AddRef();
    directory->Release();
    // Two references on the file and one (the file's) on the directory are
    // never given back: the volume going down frees both; the leak check of
    // the memory manager sees nothing left.
    volume->Destroy();
}

// The digits are upper case without leading zeros, so 0xF gives "F" and 0 gives no digits at all,
// a length of 0. Zeros inside or at the end stay: 0x10 gives "10".
TEST(Refs1OpenRecords, OrphanNamesAreThePackedIdInHexadecimal) {
    const struct {
        uint64_t packed;
        const char16_t* name;
    } cases[] = {
        {0x2510, u"2510"}, {0x3600, u"3600"}, {0, u""}, {0xABCDEF0123456789u, u"ABCDEF0123456789"},
        {0x10, u"10"},     {0xF, u"F"},
    };
    for (const auto& c : cases) {
        // An id of 16 digits fills the array completely and leaves no room for a terminator, which
        // is why the returned length is used.
        uint16_t name[16] = {};
        const uint32_t units = CFileSystemRefs1::OrphanName(c.packed, name);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(name), units), c.name)
            << std::hex << c.packed;
    }
}

// Several engine statuses share one library code, so the mapping cannot be undone: four kinds of
// damage all become kErrInconsistent. Codes that already belong to the library pass through
// unchanged.
TEST(Refs1OpenRecords, EngineStatusesBecomeLibraryCodesAtTheBoundary) {
    const struct {
        Result in;
        Result out;
    } cases[] = {
        {api::kOk, api::kOk},
        {api::kErrNotFound, api::kErrNotFound},
        {api::kErrExists, api::kErrExists},
        {api::kNtDiskFull, api::kErrFormatLimit},
        {api::kNtWrongVolume, api::kErrNotRecognised},
        {api::kNtUnrecognizedVolume, api::kErrNotRecognised},
        {api::kNtDiskCorrupt, api::kErrInconsistent},
        {api::kNtChecksumError, api::kErrInconsistent},
        {api::kNtCorruptTable, api::kErrInconsistent},
        {api::kNtFileCorrupt, api::kErrInconsistent},
        {api::kNtInvalidParameter, api::kErrInvalid},
        {api::kNtNotSupported, api::kErrNotSupported},
        {api::kNtNoMemory, api::kErrNoMemory},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CFileSystemRefs1::BoundaryStatus(c.in), c.out) << std::hex << c.in;
    }
}

TEST(Refs1VolumeQueries, SizesAndSerial) {
    QueryFixture f;
    ASSERT_NE(f.volume, nullptr);
    uint64_t free = 0, total = 0;
    uint32_t cluster = 0, sector = 0, serialLength = 0;
    uint8_t serial[8] = {};
    ASSERT_EQ(f.volume->GetVolumeInfo(&free, &total, &cluster, serial, 8, &serialLength, kNameUtf16,
                                      nullptr, 0, nullptr, &sector),
              api::kOk);
    // 128 sectors of 512 bytes make a cluster of 0x10000 bytes, or four pages, so the 4096 pages
    // are reported as 1024 clusters.
    EXPECT_EQ(cluster, 0x10000u);
    EXPECT_EQ(total, kPages / 4);
    EXPECT_EQ(sector, 512u);
    EXPECT_EQ(serialLength, 8u);
    // The volume object took the serial from InitFromDevice: 0.
    EXPECT_EQ(std::vector<uint8_t>(serial, serial + 8), std::vector<uint8_t>(8, 0));
    // Free excludes what the reserves and reservations hold.
    const uint64_t held = f.volume->FirstReserve().Held + f.volume->SpareCapacity().Held +
                          f.volume->ReservedCount() + f.volume->SecondReservedCount();
    // The engine counts in pages, so the held pages are taken off first and the rest is divided by
    // 4. A remainder of one to three pages is dropped.
    EXPECT_EQ(free, (f.volume->FreeCount() - held) / 4);
    EXPECT_GT(free, 0u);
    EXPECT_LT(free, total);
    // A serial buffer of 4 bytes is too small.
    EXPECT_EQ(f.volume->GetVolumeInfo(nullptr, nullptr, nullptr, serial, 4, nullptr, kNameUtf16,
                                      nullptr, 0, nullptr, nullptr),
              api::kErrBufferTooSmall);
}

TEST(Refs1VolumeQueries, SerialChangeWritesBothBootCopies) {
    // BootSize 0x60: the checksum must cover what the boot test reads, not
    // 512 bytes, or the changed volume would no longer be recognised.
    for (const uint16_t bootSize : {uint16_t{512}, uint16_t{0x60}}) {
        SCOPED_TRACE(bootSize);
        QueryFixture f(bootSize);
        ASSERT_NE(f.volume, nullptr);
        const uint64_t serial = 0x0102030405060708u;
        // The null text leaves the label alone, so only the serial changes.
        ASSERT_EQ(f.volume->SetVolumeInfo(&serial, 8, 0, nullptr, kVolumeUnchanged), api::kOk);
        EXPECT_EQ(f.volume->GetSerialNumber(), serial);
        const std::vector<uint8_t> primary = Sector(&f.memory, 0);
        // The whole sectors are compared, so the second copy must agree in its checksum and every
        // other field, not just in the serial.
        EXPECT_EQ(primary, Sector(&f.memory, kBytes - 512));
        uint64_t stored = 0;
        std::memcpy(&stored, primary.data() + offsetof(RefsBoot, SerialNumber), 8);
        EXPECT_EQ(stored, serial);
        EXPECT_TRUE(f.BootAccepted(0));
        EXPECT_TRUE(f.BootAccepted(kBytes - 512));
    }
}

TEST(Refs1VolumeQueries, SerialChangeFailuresAreReported) {
    const uint64_t serial = 0x0102030405060708u;
    {
        SCOPED_TRACE("serial shorter than 8 bytes");
        QueryFixture f;
        // Building the fixture has already written through this device, so the test compares
        // against the count so far instead of zero.
        const int64_t writes = f.device.writes;
        EXPECT_EQ(f.volume->SetVolumeInfo(&serial, 4, 0, nullptr, kVolumeUnchanged),
                  api::kErrInvalid);
        EXPECT_EQ(f.device.writes, writes);
    }
    // The first write refused, then the second: the serial in memory stays
    // the old one either way.
    for (const int64_t failing : {0, 1}) {
        SCOPED_TRACE(failing);
        QueryFixture f;
        const uint64_t before = f.volume->GetSerialNumber();
        // The limit counts all writes since the device was made. If 200 have been done, failing =
        // 1 sets it to 201: one more passes, and the next, the second boot copy, is refused.
        f.device.allowed = f.device.writes + failing;
        f.device.once = true;
        EXPECT_EQ(f.volume->SetVolumeInfo(&serial, 8, 0, nullptr, kVolumeUnchanged),
                  api::kErrWrite);
        // The serial in memory may change only after both copies are written, so it is still the
        // old one even when the first copy has gone out.
        EXPECT_EQ(f.volume->GetSerialNumber(), before);
        // Lifts the limit before the fixture destroys the volume, so the teardown does not run
        // into it.
        f.device.allowed = INT64_MAX;
    }
}

TEST(Refs1VolumeQueries, LabelRoundTrip) {
    QueryFixture f;
    ASSERT_NE(f.volume, nullptr);
    EXPECT_EQ(Label(f.volume), u"");
    struct Step {
        uint8_t kind;
        const void* text;
        std::u16string expected;
    };
    // The literal is split because a hexadecimal escape takes every hex digit that follows; joined
    // up, the e of "es" would become part of \xA9.
    const char* utf8 =
        "Donn\xC3\xA9"
        "es";
    const Step steps[] = {
        {kNameUtf16, u"Data", u"Data"},
        {kNameUtf8, utf8, u"Donn\u00E9es"},
        {kNameUtf16, u"", u""},
        {kName16Alt, u"\u0416\u0443\u0440\u043D\u0430\u043B",
         u"\u0416\u0443\u0440\u043D\u0430\u043B"},
    };
    for (const Step& step : steps) {
        // Each step replaces the label of the one before, so the empty one also shows that a label
        // can be taken away again.
        ASSERT_EQ(f.volume->SetVolumeInfo(nullptr, 0, step.kind, step.text, kVolumeUnchanged),
                  api::kOk)
            << f.services.Lines();
        EXPECT_EQ(Label(f.volume), step.expected);
        // The row holds the label's units without a terminator.
        uint64_t number = kRefs1LabelRow;
        CmsRowWithBuffer row(f.services.mm);
        // A search row carries only the key; the value comes back in row. The empty label still
        // has a row, with a value length of 0.
        const CmsRow search(&number, 8, nullptr, 0);
        ASSERT_EQ(
            f.volume->GetVolumeInfoTable()->FindRow(f.volume->GetVolumeContext(), &search, &row, 0),
            api::kOk);
        // The length is in bytes at two per unit: 8 for "Data". In the UTF-8 case the accented
        // letter's two bytes have become one unit, so the 7 letters take 14.
        ASSERT_EQ(row.Row.ValueLength, step.expected.size() * 2);
        EXPECT_EQ(std::memcmp(row.Row.Value, step.expected.data(), row.Row.ValueLength), 0);
    }
    // Labels longer than the row or the record may hold are refused, the
    // old one kept.
    for (const size_t units : {size_t{3000}, size_t{40000}}) {
        // The units make 6000 and 80000 bytes, so the larger one would not even fit a 16-bit
        // length.
        const std::u16string huge(units, u'x');
        EXPECT_EQ(f.volume->SetVolumeInfo(nullptr, 0, kNameUtf16, huge.c_str(), kVolumeUnchanged),
                  api::kErrNameTooLong)
            << units;
        EXPECT_EQ(Label(f.volume), steps[3].expected);
    }
    // UTF-8 out, and a buffer shorter than the label: cut and terminated.
    ASSERT_EQ(f.volume->SetVolumeInfo(nullptr, 0, kNameUtf16, u"Data", kVolumeUnchanged), api::kOk);
    char text[16] = {};
    ASSERT_EQ(f.volume->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, kNameUtf8,
                                      text, sizeof(text), nullptr, nullptr),
              api::kOk);
    EXPECT_STREQ(text, "Data");
    // Filled with 0xFFFF so that a missing terminator would show. Three units hold two letters and
    // the zero, so "Data" comes back as "Da".
    uint16_t shortBuffer[3] = {0xFFFF, 0xFFFF, 0xFFFF};
    ASSERT_EQ(f.volume->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, kNameUtf16,
                                      shortBuffer, 3, nullptr, nullptr),
              api::kOk);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(shortBuffer)), u"Da");
}

TEST(Refs1VolumeQueries, ReadOnlyVolumeChangesNothing) {
    refs1_test::EngineServices services;
    testing_dev::MemDevice memory{kBytes, 512};
    // Made writable, then looked at through a read-only device.
    {
        auto f = std::make_unique<QueryFixture>();
        // The volume is destroyed before its bytes are copied, so the copy is taken of an image
        // nobody is still writing to. The null pointer keeps the fixture from destroying it again.
        f->volume->Destroy();
        f->volume = nullptr;
        memory.bytes = f->memory.bytes;
    }
    memory.readOnly = true;
    QueryVolume* volume = QueryVolume::Make(services);
    ASSERT_NE(volume, nullptr);
    ASSERT_EQ(volume->InitFromDevice(&memory), api::kOk);
    // No id and zero sizes: Start opens the volume already in the image instead of building a new
    // one.
    ASSERT_EQ(volume->Start(volume->GetVolumeContext(), nullptr, 0, 0), api::kOk);
    volume->MarkMountedForTest();
    const uint64_t serial = 5;
    EXPECT_EQ(volume->SetVolumeInfo(&serial, 8, 0, nullptr, kVolumeUnchanged), api::kErrReadOnly);
    EXPECT_EQ(volume->SetVolumeInfo(nullptr, 0, kNameUtf16, u"x", kVolumeUnchanged),
              api::kErrReadOnly);
    // Covers everything since the start, so opening the volume may not have written either.
    EXPECT_EQ(memory.writes, 0);
    volume->Destroy();
}

}  // namespace
