// The request check and the layout preparation of the disk copy with layout
// options, and its plan on a scratch copy of the target, over disks sgdisk
// and sfdisk laid out: refusals of malformed requests, the geometry modes,
// the target area written back, the slots of selective mode, the requested
// sizes, and targets that cannot take the layout, which keep every byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "stub1/copy/copy_disk_ex.h"
#include "stub1/testing/model_fixture.h"
#include "testing/sha256.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using R = ACT_COPY_DISK_IOSTRUCT;

class CopyDiskExTest : public ModelFixture {
protected:
    // Both images in one model: the source first, then the target.
    bool BuildTwo(const std::string& source, const std::string& target) {
        Forget();
        uint32_t number = 0;
        for (const std::string& image : {source, target}) {
            m_devices.push_back(std::make_unique<ImageDevice>(image, number++));
            if (!m_devices.back()->ok()) {
                return false;
            }
        }
        api::IDeviceRWBlock* list[] = {m_devices[m_devices.size() - 2].get(),
                                       m_devices.back().get()};
        if (CreateFDisk(list, 2, m_mm, m_log, &m_fdisk) != 0) {
            return false;
        }
        CComputer* comp = m_man->GetComputer();
        std::vector<CDisk*> disks;
        for (fdisk::IFDiskItem* d = m_fdisk->GetRootItem()->GetChild(); d; d = d->GetNext()) {
            CDisk* disk = nullptr;
            if (comp->AddDisk(d, &disk, m_fdisk) != 0 || disk == nullptr) {
                return false;
            }
            for (fdisk::IFDiskItem* c = d->GetChild(); c; c = c->GetNext()) {
                CPartition* p = nullptr;
                EXPECT_EQ(disk->AddPartition(c, &p), 0u);
                if (p != nullptr && p->IsExtended()) {
                    for (fdisk::IFDiskItem* l = c->GetChild(); l; l = l->GetNext()) {
                        EXPECT_EQ(static_cast<CExtendedPartition*>(p)->AddPartition(l, nullptr),
                                  0u);
                    }
                }
            }
            EXPECT_EQ(disk->SetupLogicalGeometry(), 0u);
            EXPECT_EQ(disk->CorrectPartitionsListEx(), 0u);
            for (CPartition* p = disk->GetFirstNotFreePartitionEx(); p;
                 p = disk->GetNextNotFreePartitionEx(p)) {
                p->InitFileSystemData();
            }
            disks.push_back(disk);
        }
        if (disks.size() != 2) {
            return false;
        }
        m_source = disks[0];
        m_target = disks[1];
        return true;
    }

    // A request for the given partitions of the source, all flags clear.
    std::vector<uint8_t> Request(const std::vector<CPartition*>& parts, uint16_t flags = 0) {
        std::vector<uint8_t> record(sizeof(R) + std::max<size_t>(parts.size(), 1) * R::kEntrySize,
                                    0);
        PutRef(record.data() + R::kOffSource, m_source);
        PutRef(record.data() + R::kOffTarget, m_target);
        const CopyExRequest q(record.data());
        q.Set<uint16_t>(R::kOffSelectiveOptions, flags);
        q.Set<uint32_t>(R::kOffPartitionsNumber, uint32_t(parts.size()));
        for (size_t i = 0; i < parts.size(); ++i) {
            PutRef(q.Entry(uint32_t(i)), parts[i]);
        }
        return record;
    }
    static void PutRef(uint8_t* at, CBaseObj* obj) {
        const uint64_t handle = obj->GetHandle();
        ObjID_tag id{};
        EXPECT_EQ(obj->GetID(&id), 0u);
        std::memcpy(at, &handle, 8);
        std::memcpy(at + 8, &id, sizeof id);
    }
    static void SetEntry(std::vector<uint8_t>& record, uint32_t i, uint16_t flags,
                         uint64_t requested = 0) {
        const CopyExRequest q(record.data());
        std::memcpy(q.Entry(i) + R::kEntryPartOptions, &flags, 2);
        std::memcpy(q.Entry(i) + CopyExRequest::kEntryRequestedSize, &requested, 8);
    }
    // The used partitions in table order, logical ones included.
    static std::vector<CPartition*> UsedEx(CDisk* disk) {
        std::vector<CPartition*> list;
        for (CPartition* p = disk->GetFirstNotFreePartitionEx(); p;
             p = disk->GetNextNotFreePartitionEx(p)) {
            list.push_back(p);
        }
        return list;
    }
    static R* Req(std::vector<uint8_t>& record) { return reinterpret_cast<R*>(record.data()); }

    uint32_t Check(std::vector<uint8_t>& record) {
        CDisk* s = nullptr;
        CDisk* t = nullptr;
        return CopyDisk_CheckAndCorrectParams(m_man->GetComputer(), Req(record), &s, &t);
    }
    // Prepared options and facet (freed here) of a request.
    uint32_t Prepare(std::vector<uint8_t>& record, DISK_PARTITIONING_CALCULATE_OPTIONS* options,
                     std::vector<fdisk::DISK_PARTITIONING_ENTRY>* entries = nullptr,
                     fdisk::DISK_PARTITIONING_FACET* head = nullptr) {
        fdisk::DISK_PARTITIONING_FACET* facet = nullptr;
        const uint32_t r = CopyDisk_PrepareParams(Req(record), m_source, m_target, options, &facet);
        if (r == 0) {
            EXPECT_NE(facet, nullptr);
            if (entries != nullptr) {
                entries->assign(facet->Partitions, facet->Partitions + facet->PartitionsNumber);
            }
            if (head != nullptr) {
                std::memcpy(head, facet, sizeof *head);
            }
        } else {
            EXPECT_EQ(facet, nullptr);
        }
        CopyDisk_FreePreparedFacet(facet);
        return r;
    }

    // A GPT source with three partitions and an empty target of `mib`.
    void GptPair(uint64_t targetMib, const char* targetTable = "sgdisk -o") {
        m_src = Truncated("src.img", 64);
        m_dst = Truncated("dst.img", targetMib);
        ASSERT_EQ(RunShell("sgdisk -o -n1:2048:+8M -t1:ef00 -n2:0:+16M -t2:0700 -n3:0:+20M "
                           "-t3:af00 " +
                           Quote(m_src) + " >/dev/null && mkfs.fat -F 16 --offset=18432 " +
                           Quote(m_src) + " 32768 >/dev/null"),
                  0);
        ASSERT_EQ(RunShell(std::string(targetTable) + " " + Quote(m_dst) + " >/dev/null 2>&1"), 0);
        ASSERT_TRUE(BuildTwo(m_src, m_dst));
    }

    CDisk* m_source = nullptr;
    CDisk* m_target = nullptr;
    std::string m_src, m_dst;
};

TEST_F(CopyDiskExTest, MalformedRequestsAreRefused) {
    GptPair(96);
    const std::vector<CPartition*> parts = Used(m_source);
    ASSERT_EQ(parts.size(), 3u);
    struct Case {
        const char* what;
        uint16_t flags;
        uint8_t mode;
        uint32_t spt, heads;
        uint32_t expected;
    };
    const Case cases[] = {
        {"plain", 0, 0, 0, 0, 0},
        {"keep layout with proportional", kCopyExKeepLayout | kCopyExResizeProportionaly, 0, 0, 0,
         api::kEngBadParam},
        {"selective with keep layout", kCopyExSelectiveCopyMode | kCopyExKeepLayout, 0, 0, 0,
         api::kEngBadParam},
        {"selective raw", kCopyExSelectiveCopyMode | kCopyExDiskRawCopy, 0, 0, 0,
         api::kEngBadParam},
        {"mode 4 at 512000", 0, 4, 1000, 512, 0},
        {"mode 4 one sector more", 0, 4, 512001, 1, api::kEngBadParam},
        {"mode 4 without cylinder", 0, 4, 0, 16, api::kEngBadParam},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> record = Request(parts, c.flags);
        const CopyExRequest q(record.data());
        q.Set<uint8_t>(R::kOffAlignment, c.mode);
        q.Set<uint32_t>(R::kOffSectorsPerTrack, c.spt);
        q.Set<uint32_t>(R::kOffTracksPerCylinder, c.heads);
        EXPECT_EQ(Check(record), c.expected);
    }
    {
        SCOPED_TRACE("no entries");
        std::vector<uint8_t> record = Request({});
        EXPECT_EQ(Check(record), api::kEngBadParam);
    }
    {
        SCOPED_TRACE("the target as the source");
        std::vector<uint8_t> record = Request(parts);
        PutRef(record.data() + R::kOffTarget, m_source);
        EXPECT_EQ(Check(record), api::kEngBadParam);
    }
    {
        SCOPED_TRACE("a partition of the target");
        ASSERT_EQ(RunShell("sgdisk -n1:2048:+8M " + Quote(m_dst) + " >/dev/null"), 0);
        ASSERT_TRUE(BuildTwo(m_src, m_dst));
        std::vector<uint8_t> record = Request({Used(m_source)[0], Used(m_target)[0]});
        EXPECT_EQ(Check(record), api::kEngBadParam);
        // Nor in selective mode: the target's partitions go before they
        // would be read.
        record = Request({Used(m_source)[0], Used(m_target)[0]}, kCopyExSelectiveCopyMode);
        EXPECT_EQ(Check(record), api::kEngBadParam);
    }
    {
        SCOPED_TRACE("a requested size with keep layout");
        std::vector<uint8_t> record = Request(Used(m_source), kCopyExKeepLayout);
        SetEntry(record, 1, kCopyExPartAutoresize, 40000);
        EXPECT_EQ(Check(record), api::kEngBadParam);
    }
}

TEST_F(CopyDiskExTest, MbrLogicalsKeepTheirRunAndTheExtendedPartition) {
    m_src = Truncated("src.img", 64);
    m_dst = Truncated("dst.img", 96);
    ASSERT_EQ(RunShell("printf 'label: dos\\nstart=2048,size=16384,type=7\\n"
                       "start=18432,size=90112,type=5\\nstart=20480,size=16384,type=7\\n"
                       "start=38912,size=16384,type=83\\n' | sfdisk -q " +
                       Quote(m_src)),
              0);
    ASSERT_EQ(RunShell("printf 'label: dos\\n' | sfdisk -q " + Quote(m_dst)), 0);
    ASSERT_TRUE(BuildTwo(m_src, m_dst));
    std::vector<CPartition*> parts = UsedEx(m_source);
    ASSERT_EQ(parts.size(), 3u);
    // The extended container itself is no entry.
    std::vector<uint8_t> record = Request({parts[0], m_source->GetExtended()});
    EXPECT_EQ(Check(record), api::kEngBadParam);
    // Logical, primary, logical: the run is split.
    record = Request({parts[1], parts[0], parts[2]});
    EXPECT_EQ(Check(record), api::kEngBadParam);

    record = Request(parts);
    ASSERT_EQ(Check(record), 0u);
    DISK_PARTITIONING_CALCULATE_OPTIONS options{};
    std::vector<fdisk::DISK_PARTITIONING_ENTRY> entries;
    fdisk::DISK_PARTITIONING_FACET head{};
    ASSERT_EQ(Prepare(record, &options, &entries, &head), 0u);
    EXPECT_EQ(head.bExtendedPresents, 1);
    EXPECT_EQ(head.ExtendedStart, 18432u);
    EXPECT_EQ(head.ExtendedSize, 90112u);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].bPrimary, 1);
    EXPECT_EQ(entries[1].bPrimary, 0);
    EXPECT_EQ(entries[2].Start, 38912u);
    EXPECT_EQ(options.AlignPartitions, 1);

    // With the places kept the extended partition ends with the last
    // logical partition, and alignment is off.
    record = Request(parts, kCopyExKeepLayout);
    ASSERT_EQ(Check(record), 0u);
    ASSERT_EQ(Prepare(record, &options, &entries, &head), 0u);
    EXPECT_EQ(options.AlignPartitions, 0);
    EXPECT_EQ(head.ExtendedStart, 18432u);
    EXPECT_EQ(head.ExtendedSize, 38912u + 16384 - 18432);
}

TEST_F(CopyDiskExTest, GeometryModesAndTheAreaWrittenBack) {
    GptPair(96);
    const std::vector<CPartition*> parts = Used(m_source);
    const uint64_t total = m_target->GetSize();
    struct Case {
        uint8_t mode;
        uint32_t spt, heads;
        uint32_t wantHeads, wantSpt;
        uint32_t expected;
    };
    const DiskGeometry& device = m_target->GetPhysicalGeometry();
    const DiskGeometry& from = m_source->GetLogicalGeometry();
    const Case cases[] = {
        {0, 0, 0, device.heads, device.sectorsPerTrack, 0},
        {1, 0, 0, 2, 2048, 0},
        {2, 0, 0, from.heads, from.sectorsPerTrack, 0},
        {3, 32, 64, 64, 32, 0},
        {3, 0, 64, 0, 0, api::kEngBadParam},
        {3, 32, 0, 0, 0, api::kEngBadParam},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.mode));
        std::vector<uint8_t> record = Request(parts);
        const CopyExRequest q(record.data());
        q.Set<uint8_t>(R::kOffAlignment, c.mode);
        q.Set<uint32_t>(R::kOffSectorsPerTrack, c.spt);
        q.Set<uint32_t>(R::kOffTracksPerCylinder, c.heads);
        DISK_PARTITIONING_CALCULATE_OPTIONS options{};
        ASSERT_EQ(Prepare(record, &options), c.expected);
        if (c.expected != 0) {
            continue;
        }
        EXPECT_EQ(options.Geometry.TracksPerCylinder, c.wantHeads);
        EXPECT_EQ(options.Geometry.SectorsPerTrack, c.wantSpt);
        EXPECT_EQ(options.Geometry.TotalSectors, total);
        if (c.mode != 0 && c.wantHeads * c.wantSpt != 0) {
            EXPECT_EQ(options.Geometry.Cylinders, total / (uint64_t(c.wantHeads) * c.wantSpt));
        }
        // The area of a request without one: the usable sectors.
        EXPECT_EQ(q.Get<uint64_t>(R::kOffNewStart), m_target->GetFirstUsableSector());
        EXPECT_EQ(q.Get<uint64_t>(R::kOffNewSize),
                  m_target->GetLastUsableSector() - m_target->GetFirstUsableSector() + 1);
        EXPECT_EQ(options.newStart, q.Get<uint64_t>(R::kOffNewStart));
        EXPECT_EQ(options.newSize, q.Get<uint64_t>(R::kOffNewSize));
    }
    // An area given is kept; one outside the usable sectors is refused.
    std::vector<uint8_t> record = Request(parts);
    const CopyExRequest q(record.data());
    q.Set<uint64_t>(R::kOffNewStart, 4096);
    q.Set<uint64_t>(R::kOffNewSize, 100000);
    DISK_PARTITIONING_CALCULATE_OPTIONS options{};
    ASSERT_EQ(Prepare(record, &options), 0u);
    EXPECT_EQ(q.Get<uint64_t>(R::kOffNewStart), 4096u);
    EXPECT_EQ(q.Get<uint64_t>(R::kOffNewSize), 100000u);
    q.Set<uint64_t>(R::kOffNewSize, total);
    EXPECT_EQ(Prepare(record, &options), api::kEngBadParam);
}

TEST_F(CopyDiskExTest, RequestedSizesStayWithinTheLimits) {
    GptPair(96);
    const std::vector<CPartition*> parts = Used(m_source);
    // An unformatted partition may take any size up to its largest.
    DISK_PARTITIONING_CALCULATE_OPTIONS options{};
    std::vector<fdisk::DISK_PARTITIONING_ENTRY> entries;
    std::vector<uint8_t> record = Request(parts);
    SetEntry(record, 1, kCopyExPartAutoresize);
    ASSERT_EQ(Prepare(record, &options, &entries), 0u);
    const uint64_t low = entries[1].MinSize, high = entries[1].MaxSize;
    ASSERT_LT(low, high);
    struct Case {
        const char* what;
        uint16_t flags;
        uint64_t size;
        uint32_t expected;
    };
    const Case cases[] = {
        {"within", kCopyExPartAutoresize, low + (high - low) / 2, 0},
        {"below the minimum", kCopyExPartAutoresize, low - 1, api::kEngBadParam},
        {"above the maximum", kCopyExPartAutoresize, high + 1, api::kEngBadParam},
        {"without resize", 0, low + 8, api::kEngBadParam},
        {"raw", kCopyExPartAutoresize | kCopyExPartRawCopy, low + 8, api::kEngBadParam},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        record = Request(parts);
        SetEntry(record, 1, c.flags, c.size);
        ASSERT_EQ(Prepare(record, &options, &entries), c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(entries[1].MinSize, c.size);
            EXPECT_EQ(entries[1].MaxSize, c.size);
        }
    }
    // Without resize a partition keeps its size as both limits.
    record = Request(parts);
    ASSERT_EQ(Prepare(record, &options, &entries), 0u);
    EXPECT_EQ(entries[1].MinSize, parts[1]->GetSize());
    EXPECT_EQ(entries[1].MaxSize, parts[1]->GetSize());
}

TEST_F(CopyDiskExTest, SelectiveModeOntoMbrKeepsOneSlotForTheExtendedPartition) {
    m_src = Truncated("src.img", 64);
    m_dst = Truncated("dst.img", 96);
    ASSERT_EQ(RunShell("sgdisk -n1:2048:+4M -n2:0:+4M -n3:0:+4M -n4:0:+4M -n5:0:+4M " +
                       Quote(m_src) + " >/dev/null"),
              0);
    ASSERT_EQ(RunShell("printf 'label: dos\\n' | sfdisk -q " + Quote(m_dst)), 0);
    ASSERT_TRUE(BuildTwo(m_src, m_dst));
    std::vector<CPartition*> parts = Used(m_source);
    ASSERT_EQ(parts.size(), 5u);
    for (size_t n : {size_t(5), size_t(4)}) {
        SCOPED_TRACE(n);
        std::vector<CPartition*> chosen(parts.begin(), parts.begin() + long(n));
        std::vector<uint8_t> record = Request(chosen, kCopyExSelectiveCopyMode);
        ASSERT_EQ(Check(record), 0u);
        DISK_PARTITIONING_CALCULATE_OPTIONS options{};
        std::vector<fdisk::DISK_PARTITIONING_ENTRY> entries;
        fdisk::DISK_PARTITIONING_FACET head{};
        ASSERT_EQ(Prepare(record, &options, &entries, &head), 0u);
        std::string kinds;
        for (const auto& e : entries) {
            kinds += e.bPrimary ? 'P' : 'L';
        }
        EXPECT_EQ(kinds, n == 5 ? "PPPLL" : "PPPP");
        EXPECT_EQ(head.bExtendedPresents, n == 5 ? 1 : 0);
    }
}

// The plan on a scratch copy refuses what cannot be done and changes
// neither image nor the target's model.
TEST_F(CopyDiskExTest, ScratchPlanRefusesWithoutTouchingTheTarget) {
    struct Case {
        const char* what;
        uint64_t targetMib;
        const char* table;
        uint32_t expected;
    };
    const Case cases[] = {
        {"fits, MBR target becomes GPT", 96, "printf 'label: dos\\n' | sfdisk -q", 0},
        {"too small", 32, "sgdisk -o", 0x10003},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Forget();
        m_src = Truncated(std::string("src-") + std::to_string(c.targetMib) + ".img", 64);
        m_dst = Truncated(std::string("dst-") + std::to_string(c.targetMib) + ".img", c.targetMib);
        ASSERT_EQ(RunShell("sgdisk -o -n1:2048:+8M -n2:0:+16M -n3:0:+20M " + Quote(m_src) +
                           " >/dev/null"),
                  0);
        ASSERT_EQ(RunShell(std::string(c.table) + " " + Quote(m_dst) + " >/dev/null 2>&1"), 0);
        ASSERT_TRUE(BuildTwo(m_src, m_dst));
        const std::string before = plat::testing::Sha256Of(m_dst);
        const uint32_t style = m_target->DiskType;
        std::vector<uint8_t> record = Request(Used(m_source));
        CBaseObj::m_writeEnable = 1;
        EXPECT_EQ(CopyDisk_PlanOnScratch(Req(record), m_source, m_target, nullptr, nullptr),
                  c.expected);
        CBaseObj::m_writeEnable = 0;
        EXPECT_EQ(m_target->DiskType, style);
        EXPECT_EQ(plat::testing::Sha256Of(m_dst), before);
    }
    // An MBR source onto a GPT target: the plan is made on the scratch disk
    // turned MBR, and the target is not touched.
    Forget();
    m_src = Truncated("src.img", 64);
    m_dst = Truncated("dst.img", 96);
    ASSERT_EQ(RunShell("printf 'label: dos\\nstart=2048,size=16384,type=7\\n' | sfdisk -q " +
                       Quote(m_src)),
              0);
    ASSERT_EQ(RunShell("sgdisk -o " + Quote(m_dst) + " >/dev/null"), 0);
    ASSERT_TRUE(BuildTwo(m_src, m_dst));
    const std::string before = plat::testing::Sha256Of(m_dst);
    std::vector<uint8_t> record = Request(Used(m_source));
    CBaseObj::m_writeEnable = 1;
    EXPECT_EQ(CopyDisk_PlanOnScratch(Req(record), m_source, m_target, nullptr, nullptr), 0u);
    CBaseObj::m_writeEnable = 0;
    EXPECT_EQ(m_target->DiskType, uint32_t(kDiskGpt));
    EXPECT_EQ(plat::testing::Sha256Of(m_dst), before);
}

}  // namespace
