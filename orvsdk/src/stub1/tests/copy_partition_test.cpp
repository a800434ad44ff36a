// The partition copy on the disk model of two images: what the planning
// pass makes of the target (placement, reuse or re-creation, the size
// asked for), that it writes nothing, and the refusals, which write nothing
// in either pass. The data copies themselves are checked end to end by the
// orv_copy partition tests.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "core/time_manager.h"
#include "enginetest/engine_services.h"
#include "orv/acts.h"
#include "runtime/services.h"
#include "stub1/comp.h"
#include "stub1/copy/copy_flags.h"
#include "stub1/disk.h"
#include "stub1/model_root.h"
#include "stub1/part.h"
#include "stub1/testing/model_fixture.h"
#include "stub1/tests/table_disk.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using W = CCopyFlagsWrapper;

// Extents on the 512-byte disks are counted in sectors, so one MiB is 2048. The source's FAT32
// volume takes sectors 2048 to 83967, the NTFS volume starts right behind it at 83968 and is 40960
// sectors long. MakeSource makes the image 96 MiB, or 196608 sectors, which leaves free space from
// 124928 on.
constexpr uint64_t kMiB = 2048;
constexpr uint64_t kFatStart = 2048;
constexpr uint64_t kFatSize = 40 * kMiB;
constexpr uint64_t kNtfsStart = kFatStart + kFatSize;
constexpr uint64_t kNtfsSize = 20 * kMiB;

// An image as a disk that refuses writes.
class ReadOnlyDevice final : public api::IDeviceRWBlock {
public:
    explicit ReadOnlyDevice(api::IDeviceRWBlock* inner) : m_inner(inner) {}
    bool IsReadOnly() const override { return true; }
    uint32_t GetSectorSize() const override { return m_inner->GetSectorSize(); }
    uint64_t GetNumberOfBytes() const override { return m_inner->GetNumberOfBytes(); }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override {
        return api::kErrNotSupported;
    }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                          uint32_t flags) override {
        return m_inner->ReadBytes(offset, buffer, length, flags);
    }
    api::Result WriteBytes(const uint64_t&, const void*, size_t, uint32_t) override {
        return api::kErrWrite;
    }
    api::Result Flush(uint32_t) override { return api::kOk; }
    api::Result IoControl(size_t code, const void* in, size_t inLength, void* out, size_t outLength,
                          size_t* returned) override {
        return m_inner->IoControl(code, in, inLength, out, outLength, returned);
    }
    // Close and Destroy leave the wrapped device alone, because m_devices of the fixture owns it
    // and this object just borrows the pointer.
    api::Result Close() override { return api::kOk; }
    void Destroy() override {}

private:
    api::IDeviceRWBlock* m_inner;
};

// The engine's services in a registry the data step finds.
class Services : public IServiceOwner {
public:
    Services() {
        EXPECT_EQ(core::TimeManager::Create(&m_clock), 0);
        m_services.registry->SaveInterface(api::kSvcTime, m_clock);
        SetServiceOwner(this);
    }
    virtual ~Services() {
        // The reverse of the constructor: first the owner is withdrawn, then the registry's clock
        // entry is cleared, and the clock is destroyed last. Destroying it earlier would leave the
        // registry with a pointer to a dead object.
        SetServiceOwner(nullptr);
        m_services.registry->SaveInterface(api::kSvcTime, nullptr);
        m_clock->Destroy();
    }
    api::IInterface* Registry() override { return m_services.registry; }

private:
    testing_services::EngineServices m_services{false};
    api::ITime* m_clock = nullptr;
};

// Usual order in a test: MakeSource and MakeTarget make the image files, BuildPair models them,
// m_writeEnable picks the pass (0 plans, 1 writes), and Copy runs a record made by Request. Forget
// comes before the image files are hashed or checked by outside tools.
class CopyPartitionModel : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        // The whole disk is claimed while its table is written.
        TestLayers().lockFullDisk = [](uint32_t, int) { return 1; };
        TestLayers().unlockFullDisk = [](uint32_t, int) {};
    }
    void TearDown() override {
        Forget();
        ModelFixture::TearDown();
    }

    // A GPT disk with a FAT32 and an NTFS volume.
    std::string MakeSource() {
        const std::string image = m_dir / "src.img";
        const std::string fat = m_dir / "fat.img";
        const std::string ntfs = m_dir / "ntfs.img";
        EXPECT_EQ(
            RunShell("truncate -s 96M " + Quote(image) +
                     " && sgdisk -n1:" + std::to_string(kFatStart) + ":+" +
                     std::to_string(kFatSize) + " -t1:0700 -n2:" + std::to_string(kNtfsStart) +
                     ":+" + std::to_string(kNtfsSize) + " -t2:0700 " + Quote(image) +
                     " >/dev/null && truncate -s " + std::to_string(kFatSize * 512) + " " +
                     Quote(fat) + " && mkfs.fat -F 32 -s 1 -h " + std::to_string(kFatStart) + " " +
                     Quote(fat) + " >/dev/null && truncate -s " + std::to_string(kNtfsSize * 512) +
                     " " + Quote(ntfs) + " && mkntfs -q -F -p " + std::to_string(kNtfsStart) + " " +
                     Quote(ntfs) + " 2>/dev/null && dd if=" + Quote(fat) + " of=" + Quote(image) +
                     " bs=512 seek=" + std::to_string(kFatStart) +
                     " conv=notrunc status=none && dd if=" + Quote(ntfs) + " of=" + Quote(image) +
                     " bs=512 seek=" + std::to_string(kNtfsStart) + " conv=notrunc status=none"),
            0);
        return image;
    }

    // A GPT disk made by sgdisk with `spec` (its -n and -t options).
    std::string MakeTarget(const std::string& name, int mib, const std::string& spec = "",
                           uint32_t sectorSize = 512) {
        const std::string image = m_dir / name;
        // A disk of 4096-byte sectors is left blank: the model sees it as
        // one free block.
        const std::string table =
            sectorSize == 512 ? " && sgdisk -o " + spec + " " + Quote(image) + " >/dev/null" : "";
        EXPECT_EQ(RunShell("rm -f " + Quote(image) + " && truncate -s " + std::to_string(mib) +
                           "M " + Quote(image) + table),
                  0);
        return image;
    }

    // The model of both images, disk 0 the source and disk 1 the target,
    // with their volumes read.
    void BuildPair(const std::string& source, const std::string& target,
                   uint32_t targetSectorSize = 512, bool readOnlyTarget = false) {
        // The old model goes before its devices, since m_fdisk was created over raw pointers to
        // them. Clearing m_devices first would leave those pointers dangling.
        Forget();
        m_devices.clear();
        m_devices.push_back(std::make_unique<ImageDevice>(source, 0));
        m_devices.push_back(std::make_unique<ImageDevice>(target, 1, targetSectorSize));
        ASSERT_TRUE(m_devices[0]->ok() && m_devices[1]->ok());
        api::IDeviceRWBlock* list[] = {m_devices[0].get(), m_devices[1].get()};
        // The wrapper is made on every call but takes the target's place in the list just for a
        // read-only target. The source is disk 0 in both cases.
        m_readOnly = std::make_unique<ReadOnlyDevice>(m_devices[1].get());
        if (readOnlyTarget) {
            list[1] = m_readOnly.get();
        }
        ASSERT_EQ(CreateFDisk(list, 2, m_mm, m_log, &m_fdisk), 0u);
        ASSERT_EQ(
            BuildComputer(m_fdisk->GetRootItem()->GetChild(), m_man->GetComputer(), m_fdisk, false),
            0u);
        for (uint32_t n : {0u, 1u}) {
            ASSERT_NE(Disk(n), nullptr);
            // Without this step the partitions are known from the table alone; the tests ask them
            // for their file system and copy by it.
            for (CPartition* p : Used(Disk(n))) {
                p->InitFileSystemData();
            }
        }
    }

    CComputer* Computer() { return m_man->GetComputer(); }
    CDisk* Disk(uint32_t n) { return Computer()->GetDiskByNumber(n); }
    CPartition* At(uint32_t disk, uint64_t sector) { return Disk(disk)->GetPartByAddress(sector); }

    // Writes an object reference into the record: the 8-byte handle at `at`, the identifier
    // straight after it at `at + 8`. memcpy is used because the record is a plain byte buffer.
    static void PutRef(std::vector<uint8_t>& record, size_t at, CPartition* p) {
        const uint64_t handle = p->GetHandle();
        std::memcpy(record.data() + at, &handle, sizeof handle);
        ObjID_tag id{};
        ASSERT_EQ(p->GetID(&id), 0u);
        std::memcpy(record.data() + at + 8, &id, sizeof id);
    }

    // A zero newStart leaves the place to the engine, which takes the start of the target block,
    // and a zero newSize means the source's size. Fields not set here stay zero from the vector's
    // fill.
    static std::vector<uint8_t> Request(CPartition* source, CPartition* target, uint64_t options,
                                        uint64_t newStart = 0, uint64_t newSize = 0) {
        std::vector<uint8_t> record(sizeof(_COPY_INFO), 0);
        auto* info = reinterpret_cast<_COPY_INFO*>(record.data());
        PutRef(record, _COPY_INFO::kOffSource, source);
        PutRef(record, _COPY_INFO::kOffTarget, target);
        info->set_u64(_COPY_INFO::kOffNewStart, newStart);
        info->set_u64(_COPY_INFO::kOffNewSize, newSize);
        SetCopyOptions(info, options);
        return record;
    }

    // Returns the engine's result code, with 0 for success. `out` may be left null when the caller
    // does not need the new partition; when given, it receives the copy, or null after a refusal.
    uint32_t Copy(const std::vector<uint8_t>& record, CPartition** out = nullptr) {
        return Computer()->CopyPartition(reinterpret_cast<const _COPY_INFO*>(record.data()),
                                         record.size(), out, 1, 0, 0, 0, 0.0f, 100.0f);
    }

    // A member, because the model keeps using the wrapper as disk 1 after BuildPair has returned.
    std::unique_ptr<ReadOnlyDevice> m_readOnly;
};

TEST_F(CopyPartitionModel, PlanningPlacesTheCopyAndWritesNothing) {
    ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "mkntfs");
    const std::string src = MakeSource();
    const std::string dst = MakeTarget("dst.img", 160);
    const std::string srcSha = plat::testing::Sha256Of(src);
    const std::string dstSha = plat::testing::Sha256Of(dst);
    BuildPair(src, dst);
    // With writes off, CopyPartition changes the model and not the image. The four copies below
    // therefore build on one another: they take 1 to 41 MiB, 64 to 84, 100 to at most 130, and 130
    // to 150 of the 160 MiB disk. Moving one of them means checking that the next still starts in
    // free space.
    CBaseObj::m_writeEnable = 0;
    CPartition* fat = At(0, kFatStart);
    CPartition* ntfs = At(0, kNtfsStart);
    ASSERT_TRUE(fat != nullptr && ntfs != nullptr);
    ASSERT_TRUE(fat->IsFAT32() && ntfs->IsNTFS());

    // Into the free block's start, at the source's size, formatted like it.
    CPartition* copy = nullptr;
    // The target is the free block that holds sector 2048. With options and newStart at 0, the
    // copy has to begin at that sector.
    std::vector<uint8_t> request = Request(fat, At(1, 2048), 0);
    const std::vector<uint8_t> asGiven = request;
    ASSERT_EQ(Copy(request, &copy), 0u);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->GetStart(), 2048u);
    EXPECT_EQ(copy->GetSize(), kFatSize);
    EXPECT_TRUE(copy->IsFAT32());
    EXPECT_EQ(request, asGiven);  // the caller's record is never written

    // At a start of the caller's.
    const uint64_t at = 64 * kMiB;
    ASSERT_EQ(Copy(Request(ntfs, At(1, at), 0, at), &copy), 0u);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->GetStart(), at);
    EXPECT_EQ(copy->GetSize(), kNtfsSize);
    EXPECT_TRUE(copy->IsNTFS());

    // With a size of its own: copied at the source's size, grown after.
    const uint64_t grown = 30 * kMiB;
    ASSERT_EQ(Copy(Request(ntfs, At(1, 100 * kMiB), W::kAutoresize, 100 * kMiB, grown), &copy), 0u);
    ASSERT_NE(copy, nullptr);
    // The range allows for a grown size rounded down by up to one MiB: 59392 to 61440 sectors are
    // accepted. It may not exceed 61440, as the next copy starts where this one's room ends, at
    // 130 MiB.
    EXPECT_GE(copy->GetSize(), grown - kMiB);
    EXPECT_LE(copy->GetSize(), grown);

    // NewSize 0 with Autoresize: the source's size.
    ASSERT_EQ(Copy(Request(ntfs, At(1, 130 * kMiB), W::kAutoresize, 130 * kMiB, 0), &copy), 0u);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->GetSize(), kNtfsSize);

    EXPECT_EQ(Used(Disk(1)).size(), 4u);
    // Hashing after the model is dropped means that a write made while it is taken down would be
    // noticed as well.
    Forget();
    EXPECT_EQ(plat::testing::Sha256Of(src), srcSha);
    EXPECT_EQ(plat::testing::Sha256Of(dst), dstSha);
}

TEST_F(CopyPartitionModel, AnExistingPartitionIsKeptOrMadeAgain) {
    ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "mkntfs");
    const std::string src = MakeSource();
    // The partition is kept when the size wanted equals its own and is no smaller than the source.
    // The NTFS source has 20 MiB: over 30 MiB without Autoresize the size wanted is 20, so it is
    // made again; with 30 asked for it stays; with 16 asked for over 16 the sizes agree, but the
    // source is larger, so it is made again.
    struct Case {
        const char* name;
        uint64_t size;  // of the partition copied over
        uint64_t options;
        uint64_t newSize;
        bool kept;
        uint64_t want;
    };
    const Case cases[] = {
        {"same size", kNtfsSize, W::kCopyOverBasicPart, 0, true, kNtfsSize},
        {"other size", 30 * kMiB, W::kCopyOverBasicPart, 0, false, kNtfsSize},
        {"its size asked for", 30 * kMiB, W::kCopyOverBasicPart | W::kAutoresize, 30 * kMiB, true,
         30 * kMiB},
        // Smaller than the source: never kept.
        {"smaller, its size asked for", 16 * kMiB, W::kCopyOverBasicPart | W::kAutoresize,
         16 * kMiB, false, 16 * kMiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dst =
            MakeTarget("over.img", 64, "-n1:4096:+" + std::to_string(c.size) + " -t1:0700");
        BuildPair(src, dst);
        CBaseObj::m_writeEnable = 0;
        CPartition* target = At(1, 4096);
        ASSERT_NE(target, nullptr);
        // Read before the copy, because a partition that is made again replaces this object and
        // `target` must not be used afterwards.
        const uint64_t handle = target->GetHandle();
        CPartition* copy = nullptr;
        ASSERT_EQ(Copy(Request(At(0, kNtfsStart), target, c.options, 0, c.newSize), &copy), 0u);
        ASSERT_NE(copy, nullptr);
        // The handle tells the two outcomes apart: the same handle means the partition was reused,
        // another one that it was deleted and created anew. The start stays at 4096 either way.
        EXPECT_EQ(copy->GetHandle() == handle, c.kept);
        EXPECT_EQ(copy->GetStart(), 4096u);
        EXPECT_GE(copy->GetSize(), c.want - kMiB);
        EXPECT_LE(copy->GetSize(), c.want);
        EXPECT_TRUE(copy->IsNTFS());
        // Still one partition: the copy took the old one's place and was not put beside it.
        EXPECT_EQ(Used(Disk(1)).size(), 1u);
    }
}

TEST_F(CopyPartitionModel, RefusalsWriteNothingInEitherPass) {
    ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "mkntfs");
    const std::string src = MakeSource();
    // kSelf takes the NTFS partition as the source, like kNtfs, but passes it as the target too.
    enum Source { kFat, kNtfs, kFree, kSelf };
    struct Case {
        const char* name;
        uint32_t sectorSize;
        bool readOnly;
        const char* spec;
        Source source;
        bool overUsed;  // the target is the disk's partition, else free space
        uint64_t options;
        uint64_t newSize;
        uint32_t code;
    };
    // The seven rows run in both passes, 14 runs in all, with a new target image and model for
    // each. In "no room" the 56 MiB partition starts at 2 MiB on a 64 MiB disk, so about 6 MiB are
    // free behind it and less in front, far below the 40 MiB of the FAT32 source. In "too small"
    // the size asked for is 2048 sectors, or 1 MiB.
    const Case cases[] = {
        {"source is free space", 512, false, "", kFree, false, 0, 0, api::kEngPartNotValid},
        {"over a partition not allowed", 512, false, "-n1:4096:+30M", kNtfs, true, 0, 0,
         api::kEngOperationDenied},
        {"onto itself", 512, false, "", kSelf, false, W::kCopyOverBasicPart, 0,
         api::kEngPartNotValid},
        {"read-only disk", 512, true, "", kNtfs, false, 0, 0, api::kEngWrite},
        {"raw across sector sizes", 4096, false, "", kNtfs, false, W::kPartRawCopy, 0,
         kBioErrSectorSize},
        // Refused before the partition is deleted.
        {"too small to hold the data", 512, false, "-n1:4096:+30M", kNtfs, true,
         W::kCopyOverBasicPart | W::kAutoresize, 2048, api::kEngNoFreeSpace},
        {"no room", 512, false, "-n1:4096:+56M", kFat, false, 0, 0, api::kEngNoFreeSpace},
    };
    const std::string srcSha = plat::testing::SparseSha256Of(src);
    for (const Case& c : cases) {
        for (uint32_t writes : {0u, 1u}) {
            SCOPED_TRACE(std::string(c.name) + (writes ? ", writes on" : ", planning"));
            const std::string dst = MakeTarget("refused.img", 64, c.spec, c.sectorSize);
            const std::string dstSha = plat::testing::SparseSha256Of(dst);
            BuildPair(src, dst, c.sectorSize, c.readOnly);
            const size_t usedBefore = Used(Disk(1)).size();
            CPartition* target = nullptr;
            for (CPartition* p = Disk(1)->GetFirstPartitionEx(); p != nullptr && !target;
                 p = Disk(1)->GetNextPartitionEx(p)) {
                // Picks the first entry of the kind wanted: with overUsed true the test holds for
                // a partition, with false for a free block. The loop stops at the first match, so
                // later free blocks are not considered.
                if (p->IsFreeSpace() != c.overUsed) {
                    target = p;
                }
            }
            ASSERT_NE(target, nullptr);
            CPartition* source = c.source == kFat    ? At(0, kFatStart)
                                 : c.source == kFree ? At(0, kNtfsStart + kNtfsSize + kMiB)
                                                     : At(0, kNtfsStart);
            ASSERT_NE(source, nullptr);
            ASSERT_EQ(source->IsFreeSpace(), c.source == kFree);
            CBaseObj::m_writeEnable = writes;
            CPartition* copy = source;  // must come back null
            EXPECT_EQ(
                Copy(Request(source, c.source == kSelf ? source : target, c.options, 0, c.newSize),
                     &copy),
                c.code);
            EXPECT_EQ(copy, nullptr);
            CBaseObj::m_writeEnable = 0;
            // A refusal must leave the model as it was too, so a partition deleted or added in
            // memory would fail here even if the image stayed the same.
            EXPECT_EQ(Used(Disk(1)).size(), usedBefore);
            Forget();
            EXPECT_EQ(plat::testing::SparseSha256Of(src), srcSha);
            EXPECT_EQ(plat::testing::SparseSha256Of(dst), dstSha);
        }
    }
    // A record shorter than its fields.
    BuildPair(src, MakeTarget("short.img", 64));
    // One byte short, the longest length that must still be refused. The result pointer is null,
    // which the call has to accept.
    std::vector<uint8_t> shorter(sizeof(_COPY_INFO) - 1, 0);
    EXPECT_EQ(Computer()->CopyPartition(reinterpret_cast<const _COPY_INFO*>(shorter.data()),
                                        shorter.size(), nullptr, 1, 0, 0, 0, 0.0f, 100.0f),
              api::kEngBadParam);
}

TEST_F(CopyPartitionModel, AcrossSectorSizesTheCopyGoesFileByFile) {
    ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "mkntfs");
    const std::string src = MakeSource();
    const std::string dst = MakeTarget("dst4k.img", 64, "", 4096);
    BuildPair(src, dst, 4096);
    CBaseObj::m_writeEnable = 0;
    CPartition* copy = nullptr;
    // The blank target is one free block, so the first entry of disk 1 is the place to copy to.
    // Options are 0 here; asking for a raw copy between these sector sizes is refused with
    // kBioErrSectorSize.
    ASSERT_EQ(Copy(Request(At(0, kNtfsStart), Disk(1)->GetFirstPartitionEx(), 0), &copy), 0u);
    ASSERT_NE(copy, nullptr);
    // The same bytes in sectors of 4096.
    EXPECT_EQ(copy->GetSize(), kNtfsSize * 512 / 4096);
    EXPECT_TRUE(copy->IsNTFS());
}

// Each write after the new partition's table entry failing in turn: the
// copy either fails and its partition goes again (the table whole, the
// source unlocked), or succeeds with a volume fsck.fat finds clean; never a
// success over a broken copy, nor a failure that leaves one behind.
TEST_F(CopyPartitionModel, EachWriteOfTheCopyFailingInTurn) {
    ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "mkntfs", "fsck.fat");
    Services services;
    const std::string src = MakeSource();
    const std::string empty = MakeTarget("empty.img", 64);
    const std::string dst = m_dir / "dst.img";
    ASSERT_EQ(RunShell("cp --sparse=always " + Quote(empty) + " " + Quote(dst)), 0);
    BuildPair(src, dst);
    std::vector<std::string> journal;
    // Attached after BuildPair and detached after the copy, so that the journal holds what the
    // copy does and not what building the model did.
    m_devices[1]->journal = &journal;
    CBaseObj::m_writeEnable = 1;
    ASSERT_EQ(Copy(Request(At(0, kFatStart), Disk(1)->GetFirstPartitionEx(), 0)), 0u);
    CBaseObj::m_writeEnable = 0;
    m_devices[1]->journal = nullptr;
    // The writes from the first into the volume once the table names it.
    std::vector<std::string> writes;
    int first = -1;
    bool tableWritten = false;
    for (const std::string& w : journal) {
        if (w[0] != 'W') {
            continue;
        }
        // A write entry is a 'W' followed by its first sector. Sector 1 holds the GPT header, so a
        // write there marks the table as written. For writes to sectors 2, 1 and 2048 in that
        // order, `first` becomes 2, the index of the write into the volume.
        const uint64_t sector = std::stoull(w.substr(1));
        tableWritten = tableWritten || sector == 1;
        if (first < 0 && tableWritten && sector >= 2048 && sector < 2048 + kFatSize) {
            first = int(writes.size());
        }
        writes.push_back(w);
    }
    const int count = int(writes.size());
    // At least 1, since a table write has to come before the first volume write; -1 would mean
    // that no such write was seen.
    ASSERT_GE(first, 1) << testing::PrintToString(journal);
    int failures = 0;
    for (int k = first; k < count; ++k) {
        SCOPED_TRACE(writes[size_t(k)]);
        ASSERT_EQ(RunShell("cp --sparse=always " + Quote(empty) + " " + Quote(dst)), 0);
        BuildPair(src, dst);
        CPartition* source = At(0, kFatStart);
        CBaseObj::m_writeEnable = 1;
        // k counts writes alone, which is why other journal entries were left out of `writes`. The
        // failure is armed after the model is built and switched off right after the copy, so it
        // can hit nothing but the copy.
        m_devices[1]->failAt = k;
        // Starts out non-null, so a null afterwards was set by the call itself.
        CPartition* copy = source;
        const uint32_t r = Copy(Request(source, Disk(1)->GetFirstPartitionEx(), 0), &copy);
        m_devices[1]->failAt = -1;
        CBaseObj::m_writeEnable = 0;
        // Result, returned pointer and model have to agree: on success there is a copy and a used
        // partition, on failure neither.
        EXPECT_EQ(copy == nullptr, r != 0);
        EXPECT_EQ(Used(Disk(1)).empty(), r != 0);
        EXPECT_FALSE(source->IsLocked());
        Forget();
        std::string out;
        plat::testing::RunShellStdout("sgdisk -v " + Quote(dst), &out);
        EXPECT_NE(out.find("No problems found"), std::string::npos) << out;
        // sed keeps the partition rows from the "Number" heading on, so a 2048 in the summary
        // above them cannot pass for the start sector of the copy.
        plat::testing::RunShellStdout("sgdisk -p " + Quote(dst) + " | sed -n '/^Number/,$p'", &out);
        EXPECT_EQ(out.find(" 2048 ") != std::string::npos, r == 0) << out;
        if (r == 0) {
            const std::string vol = m_dir / "vol.img";
            ASSERT_EQ(RunShell("dd if=" + Quote(dst) + " of=" + Quote(vol) +
                               " bs=512 skip=2048 count=" + std::to_string(kFatSize) +
                               " status=none && fsck.fat -n " + Quote(vol) + " >/dev/null"),
                      0);
        } else {
            ++failures;
        }
    }
    // Some failures may be survived, but if none of them made the copy fail, the injected errors
    // would not be reaching it and the loop would prove nothing.
    EXPECT_GT(failures, 0);
}

// A disk whose image file lies on a partition of another disk.
class ImageBackedDisk : public TableDisk {
public:
    // 16065 is 255 heads times 63 sectors, one cylinder, so the disk has 100 cylinders. It exists
    // in the model alone, without an image file.
    explicit ImageBackedDisk(uint32_t number) : TableDisk(16065ull * 100, 255, 63) {
        m_diskNumber = number;
    }
    // Marks the disk as virtual and fills the locator in its disk information: a path type, the
    // flag that the image lies on a partition, and a reference to that partition. `host` must
    // already exist, as its handle is copied here.
    void BackBy(CPartition* host) {
        m_diskFlags |= kDiskFlagVirtual;
        using L = _VIRTUAL_DRIVE_LOCATOR;
        const size_t at = _DISK_INFO::kOffVirtualLocation;
        m_info.set_u32(at + L::kOffType, kLocatorPath);
        m_info.set_u8(at + L::kOffOnPartition, 1);
        _OBJ_REF ref{};
        ref.handle = host->GetHandle();  // found by handle: no identifier needed
        std::memcpy(m_info.raw + at + L::kOffPartition, &ref, sizeof ref);
    }
    // Adds a primary volume of 8192 sectors: a first sector of 2048 ends at 10239, clear of the
    // next one at 20480. The shift binds tighter than the ors, so kNoSlot lands in the bits from 5
    // up, above the two flags.
    CPartition* Add(uint64_t first) {
        tag_Partition e{};
        e.type = 7;
        e.firstSector = first;
        e.lastSector = first + 8191;
        e.flags = uint8_t(kEntryPrimary | kEntryFromFDisk | kNoSlot << 5);
        auto* p = new CBasicVolume();
        EXPECT_EQ(p->Create(this, &e), 0u);
        AddTail(p);
        return p;
    }
};

// A virtual disk and the partition that holds its image: neither is copied
// onto the other, but for the two ways out the check leaves open.
TEST_F(CopyPartitionModel, AVirtualDiskIsNotCopiedOntoItsImage) {
    auto* host = new ImageBackedDisk(0);
    auto* image = new ImageBackedDisk(1);
    auto* other = new ImageBackedDisk(2);
    for (CDisk* d :
         {static_cast<CDisk*>(host), static_cast<CDisk*>(image), static_cast<CDisk*>(other)}) {
        ASSERT_EQ(Computer()->AddTail(d), 0u);
        d->SetStubMan(m_man.get());
    }
    CPartition* hostPart = host->Add(2048);
    CPartition* hostOther = host->Add(20480);
    CPartition* inImage = image->Add(2048);
    CPartition* elsewhere = other->Add(2048);
    image->BackBy(hostPart);
    // The rows below depend on this link; if the host were not found, they would test three
    // unrelated disks.
    ASSERT_EQ(image->GetImageHostPartition(), hostPart);

    // A zeroed record with just the file-level option set. It is passed for the one row that asks
    // for it, the others pass null.
    std::vector<uint8_t> files(sizeof(_COPY_INFO), 0);
    SetCopyOptions(reinterpret_cast<_COPY_INFO*>(files.data()), W::kFileLevel);
    struct Row {
        const char* name;
        CBaseObj* source;
        CBaseObj* target;
        int hot;
        bool fileLevel;
        uint32_t code;
    };
    // Both directions are refused for the host partition itself and for the whole disk that
    // contains it. A neighbour on the host's disk is no conflict, since the image does not lie on
    // it, and a missing target is accepted.
    const Row rows[] = {
        {"host partition into the virtual disk", hostPart, image, 0, false,
         api::kEngCopyImageToItself},
        {"host partition into its partition", hostPart, inImage, 0, false,
         api::kEngCopyImageToItself},
        {"host disk into the virtual disk", host, image, 0, false, api::kEngCopyImageToItself},
        // A snapshot is read, not the host under the image.
        {"host read through a snapshot", hostPart, inImage, 1, false, 0},
        {"virtual partition onto the host", inImage, hostPart, 0, false,
         api::kEngCopyVirtualToItself},
        {"virtual disk onto the host disk", image, host, 0, false, api::kEngCopyVirtualToItself},
        // No mounted file system of the host exists here to copy files into.
        {"files onto the host", inImage, hostPart, 0, true, api::kEngCopyVirtualToItself},
        {"another partition of the host's disk", hostOther, inImage, 0, false, 0},
        {"virtual partition onto another", inImage, hostOther, 0, false, 0},
        {"unrelated disks", elsewhere, inImage, 0, false, 0},
        {"no target", inImage, nullptr, 0, false, 0},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(Computer()->CheckCopyVHDToItself(r.source, r.target, r.hot,
                                                   r.fileLevel ? files.data() : nullptr, 0),
                  r.code)
            << r.name;
    }
}

}  // namespace
