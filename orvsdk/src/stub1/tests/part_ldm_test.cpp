// Entry changes of a dynamic (LDM) volume reach the disk group's database:
// the move and resize control of the volume item, the engine partitions of
// the group let go of their items around it and bound again afterwards, the
// MBR identifier kept and the MBR slots rebuilt. The partitioning library
// reads no LDM database, so the group is a fake item tree here.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "fdisk/fdisk_tree.h"
#include "stub1/break_guard.h"
#include "stub1/testing/model_fixture.h"
#include "table_disk.h"

namespace {

int Claim(uint32_t, int) {
    return 1;
}

class FakeItem;

// The calls the items saw, in order.
struct FakeCall {
    const FakeItem* item;
    uint32_t code;
};

struct FakeTree {
    std::vector<std::unique_ptr<FakeItem>> items;
    std::vector<FakeCall> calls;
    int infos = 0;  // GetInfo calls (the item type checks)
    std::vector<fdisk::FDISK_RESIZE_MOVE> requests;
    // What the move and resize control answers; run before it answers.
    api::Result resizeAnswer = api::kOk;
    std::function<void(const fdisk::FDISK_RESIZE_MOVE&)> onResize;

    FakeItem* Add(FakeItem* parent, uint32_t type, const char* name);
    int IoCtls(uint32_t code) const {
        int n = 0;
        for (const FakeCall& c : calls) {
            n += c.code == code ? 1 : 0;
        }
        return n;
    }
};

// An item of a dynamic group: the group, a volume, a plex, a component of
// the plex on one disk, and under the component its disk. Each answers the
// information control with its type and only its own fields, the way the
// library fills one record along a path.
class FakeItem final : public fdisk::IFDiskItem {
public:
    FakeItem(FakeTree* tree, FakeItem* parent, uint32_t type, const char* name)
        : m_tree(tree), m_parent(parent), m_type(type), m_name(name) {}

    uint32_t AddRef() override { return refs++; }
    uint32_t Release() override { return --refs; }
    uint32_t GetRef() override { return refs; }
    fdisk::IFDiskItem* GetChild() override { return children.empty() ? nullptr : children.front(); }
    fdisk::IFDiskItem* GetParent() override { return m_parent; }
    fdisk::IFDiskItem* GetNext() override { return Sibling(+1); }
    fdisk::IFDiskItem* GetPrev() override { return Sibling(-1); }
    fdisk::IFDiskManager* GetFDiskManager() override { return nullptr; }
    api::Result AddNotify(fdisk::IFDiskNotify*) override { return api::kErrNotSupported; }
    api::Result RemoveNotify(fdisk::IFDiskNotify*) override { return api::kErrNotSupported; }
    api::Result CreateRWBlock(api::IDeviceRWBlock**, bool) override {
        return api::kErrNotSupported;
    }
    api::Result IoCtl(uint32_t code, const void* in, size_t inSize, void* out, size_t outSize,
                      size_t* returned) override {
        m_tree->calls.push_back({this, code});
        if (code == fdisk::FDISK_IOCTL_GET_INFO) {
            if (failInfo || out == nullptr || outSize < sizeof(fdisk::FDISK_ITEM)) {
                return api::kErrRead;
            }
            auto* item = static_cast<fdisk::FDISK_ITEM*>(out);
            item->ItemType = m_type;
            auto* dyn = reinterpret_cast<fdisk::FDISK_DYN_ITEM_INFO*>(item->Raw);
            if (m_type == fdisk::FDISK_ITEM_DYN_PARTITION) {
                dyn->ComponentOffset = offset;
                dyn->SlotNumber = slot;
            } else if (m_type == fdisk::FDISK_ITEM_DYN_DISK) {
                dyn->DiskNumber = diskNumber;
                dyn->DataStart = dataStart;
                dyn->Marker = marker;
            }
            if (returned != nullptr) {
                *returned = sizeof(fdisk::FDISK_ITEM);
            }
            return api::kOk;
        }
        if (code == fdisk::FDISK_IOCTL_RESIZE_MOVE) {
            if (in == nullptr || inSize != sizeof(fdisk::FDISK_RESIZE_MOVE)) {
                return api::kErrNotSupported;
            }
            fdisk::FDISK_RESIZE_MOVE request{};
            std::memcpy(&request, in, sizeof request);
            m_tree->requests.push_back(request);
            if (m_tree->onResize) {
                m_tree->onResize(request);
            }
            if (m_tree->resizeAnswer == api::kOk) {
                // The volume's components shift with its start.
                for (FakeItem* plex : children) {
                    for (FakeItem* component : plex->children) {
                        component->offset =
                            uint64_t(int64_t(component->offset) + request.StartDelta);
                    }
                }
            }
            return m_tree->resizeAnswer;
        }
        return api::kErrNotSupported;
    }
    api::Result GetInfo(fdisk::FDISK_ITEM* info) override {
        ++m_tree->infos;
        if (info == nullptr) {
            return api::kErrNotSupported;
        }
        std::memset(info, 0, sizeof *info);
        info->ItemType = m_type;
        return api::kOk;
    }
    api::IDeviceRWBlock* GetDiskRWBlock() override { return nullptr; }

    const std::string& Name() const { return m_name; }

    std::vector<FakeItem*> children;
    uint32_t refs = 0;
    bool failInfo = false;
    // A component's fields.
    uint64_t offset = 0;
    uint8_t slot = 0;
    // A disk's fields.
    uint32_t diskNumber = 0;
    uint64_t dataStart = 0;
    int32_t marker = 0;

private:
    FakeItem* Sibling(int step) {
        if (m_parent == nullptr) {
            return nullptr;
        }
        std::vector<FakeItem*>& list = m_parent->children;
        for (size_t i = 0; i < list.size(); ++i) {
            if (list[i] == this) {
                const size_t j = i + size_t(step);
                return j < list.size() ? list[j] : nullptr;
            }
        }
        return nullptr;
    }

    FakeTree* m_tree;
    FakeItem* m_parent;
    uint32_t m_type;
    std::string m_name;
};

FakeItem* FakeTree::Add(FakeItem* parent, uint32_t type, const char* name) {
    items.push_back(std::make_unique<FakeItem>(this, parent, type, name));
    FakeItem* item = items.back().get();
    if (parent != nullptr) {
        parent->children.push_back(item);
    }
    return item;
}

// An LDM dynamic disk (or, unflagged, a basic one) of 255 x 63 whose
// boundaries are not aligned, so that the starts a test asks for are kept.
class DynDisk : public TableDisk {
public:
    DynDisk(uint32_t number, bool dynamic, uint32_t sectorSize = 512)
        : TableDisk(uint64_t(1) << 21, 255, 63) {
        m_diskNumber = number;
        m_dynamic = dynamic ? 1 : 0;
        m_ldm = dynamic ? 1 : 0;
        m_boundaryCorrection = 0;
        SetSectorSize(sectorSize);
    }
};

constexpr uint32_t kMbrId = 0x1234ABCD;

class PartLdmTest : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        m_savedLayers = TestLayers();
        TestLayers().lockFullDisk = &Claim;
        CBaseObj::m_writeEnable = 1;
    }
    void TearDown() override {
        // The partitions give their items back before the items go.
        ModelFixture::TearDown();
        TestLayers() = m_savedLayers;
    }

    // Disk 1 holds a simple volume V1 (p1) and the first part of a spanned
    // volume V2 (p2a); disk 2 the second part of V2 (p2b). Disk 1's data
    // area starts at 63, disk 2's at 2048. Disk 1 is an image with MBR
    // identifier kMbrId.
    void Make(bool dynamic, uint32_t sectorSize = 512) {
        m_disk1 = new DynDisk(1, dynamic, sectorSize);
        m_disk2 = new DynDisk(2, dynamic, sectorSize);
        for (DynDisk* d : {m_disk1, m_disk2}) {
            d->SetStubMan(m_man.get());
            m_man->GetComputer()->AddTail(d);
        }
        m_image.clear();
        if (sectorSize == 512) {
            std::remove(std::string(m_dir / "disk1.img").c_str());
            m_image = Truncated("disk1.img", 1024);
            WriteMbrId(kMbrId);
            m_devices.push_back(std::make_unique<ImageDevice>(m_image, 1));
            m_disk1->SetBlock(m_devices.back().get());
        }
        m_p1 = m_disk1->Add(4096, 12287);
        m_p2a = m_disk1->Add(20480, 28671);
        m_p2b = m_disk2->Add(2048, 10239);
        ASSERT_EQ(m_disk1->CorrectPartitionsList(), 0u);
        ASSERT_EQ(m_disk2->CorrectPartitionsList(), 0u);

        m_group = m_tree.Add(nullptr, fdisk::FDISK_ITEM_DYN_GROUP, "group");
        m_v1 = m_tree.Add(m_group, fdisk::FDISK_ITEM_DYN_VOLUME, "v1");
        FakeItem* plex1 = m_tree.Add(m_v1, fdisk::FDISK_ITEM_DYN_PLEX, "plex1");
        m_c1 = Component(plex1, "c1", 4096, 1, 63, sectorSize, 3);
        m_v2 = m_tree.Add(m_group, fdisk::FDISK_ITEM_DYN_VOLUME, "v2");
        m_plex2 = m_tree.Add(m_v2, fdisk::FDISK_ITEM_DYN_PLEX, "plex2");
        m_c2a = Component(m_plex2, "c2a", 20480, 1, 63, sectorSize, 4);
        m_c2b = Component(m_plex2, "c2b", 2048, 2, 2048, sectorSize, 0);
        ASSERT_EQ(m_p1->SetFDiskItem(m_v1, nullptr), 0u);
        ASSERT_EQ(m_p2a->SetFDiskItem(m_v2, nullptr), 0u);
        ASSERT_EQ(m_p2b->SetFDiskItem(m_v2, nullptr), 0u);
    }

    // A component at `start` of disk `number` whose data area starts at
    // `dataStart`, with its disk item below it.
    FakeItem* Component(FakeItem* plex, const char* name, uint64_t start, uint32_t number,
                        uint64_t dataStart, uint32_t sectorSize, uint8_t slot) {
        FakeItem* c = m_tree.Add(plex, fdisk::FDISK_ITEM_DYN_PARTITION, name);
        c->offset = (start - dataStart) * sectorSize;
        c->slot = slot;
        FakeItem* d =
            m_tree.Add(c, fdisk::FDISK_ITEM_DYN_DISK, (std::string(name) + ".disk").c_str());
        d->diskNumber = number;
        d->dataStart = dataStart;
        return c;
    }

    void WriteMbrId(uint32_t id) {
        FILE* f = std::fopen(m_image.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::fseek(f, 440, SEEK_SET);
        const uint8_t bytes[4] = {uint8_t(id), uint8_t(id >> 8), uint8_t(id >> 16),
                                  uint8_t(id >> 24)};
        std::fwrite(bytes, 1, 4, f);
        std::fclose(f);
    }
    uint32_t MbrIdOnImage() {
        const std::vector<uint8_t> s = ReadSector(m_image, 0);
        return uint32_t(s[440]) | uint32_t(s[441]) << 8 | uint32_t(s[442]) << 16 |
               uint32_t(s[443]) << 24;
    }

    // Which partitions hold no item when the control is sent, whether breaks
    // were suspended then; the library then writes its own MBR identifier.
    void WatchResize() {
        m_tree.onResize = [this](const fdisk::FDISK_RESIZE_MOVE&) {
            m_unboundAtResize.clear();
            for (CPartition* p : {m_p1, m_p2a, m_p2b}) {
                m_unboundAtResize.push_back(p->GetFDiskItem() == nullptr);
            }
            m_guardedAtResize = BreakGuard::Depth() > 0;
            if (!m_image.empty()) {
                WriteMbrId(0xDEADBEEF);
            }
        };
    }

    void ExpectBoundAsBuilt() {
        EXPECT_EQ(m_p1->GetFDiskItem(), m_v1);
        EXPECT_EQ(m_p2a->GetFDiskItem(), m_v2);
        EXPECT_EQ(m_p2b->GetFDiskItem(), m_v2);
        // One reference for each partition bound, none left over.
        EXPECT_EQ(m_v1->refs, 1u);
        EXPECT_EQ(m_v2->refs, 2u);
        EXPECT_EQ(m_group->refs, 0u);
    }

    FakeTree m_tree;
    DynDisk* m_disk1 = nullptr;
    DynDisk* m_disk2 = nullptr;
    CBasicVolume* m_p1 = nullptr;
    CBasicVolume* m_p2a = nullptr;
    CBasicVolume* m_p2b = nullptr;
    FakeItem* m_group = nullptr;
    FakeItem* m_v1 = nullptr;
    FakeItem* m_v2 = nullptr;
    FakeItem* m_plex2 = nullptr;
    FakeItem* m_c1 = nullptr;
    FakeItem* m_c2a = nullptr;
    FakeItem* m_c2b = nullptr;
    std::vector<bool> m_unboundAtResize;
    bool m_guardedAtResize = false;

    std::string m_image;

private:
    FakeLayers m_savedLayers{};
};

// Nothing reaches the library for a basic disk, nor in planning mode: no
// control and no item type check.
TEST_F(PartLdmTest, BasicDiskAndPlanningSendNothing) {
    struct Row {
        const char* name;
        bool dynamic;
        uint32_t writes;
    };
    const Row rows[] = {
        {"basic", false, 1},
        {"dynamic, planning", true, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Forget();
        m_tree = FakeTree{};
        ASSERT_NO_FATAL_FAILURE(Make(row.dynamic));
        CBaseObj::m_writeEnable = row.writes;
        EXPECT_EQ(m_p1->MoveResizeVolumeFDisk(4096), 0u);
        uint64_t start = 8192;
        EXPECT_EQ(m_p1->MoveFDisk(&start), 0u);
        EXPECT_EQ(start, 8192u);
        EXPECT_EQ(m_p1->GetStart(), 8192u);
        EXPECT_EQ(m_p2a->ResizeFDisk(16384, 0), 0u);
        EXPECT_EQ(m_p2a->GetSize(), 16384u);
        EXPECT_TRUE(m_tree.calls.empty());
        EXPECT_EQ(m_tree.infos, 0);
        ExpectBoundAsBuilt();
    }
}

// A move right or left and a resize send the volume's change in bytes to its
// own item only, with every partition of the group released meanwhile;
// afterwards each is bound again to the volume item above its component and
// the MBR identifier the library rewrote is put back.
TEST_F(PartLdmTest, MoveAndResizeReachTheVolumeItem) {
    struct Row {
        const char* name;
        uint32_t sectorSize;
        uint64_t start;  // 0: resize
        uint64_t size;
        int64_t shiftBytes;
        uint64_t sizeBytes;
    };
    const Row rows[] = {
        {"move right", 512, 8192, 8192, 4096 * 512, 8192 * 512},
        {"move left", 512, 2048, 8192, -2048 * 512, 8192 * 512},
        {"resize", 512, 0, 12000, 0, 12000 * 512},
        {"move right, 4 KiB sectors", 4096, 8192, 8192, 4096ll * 4096, 8192ull * 4096},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Forget();
        m_tree = FakeTree{};
        ASSERT_NO_FATAL_FAILURE(Make(true, row.sectorSize));
        WatchResize();
        CBaseObj::m_writeEnable = 1;
        if (row.start != 0) {
            uint64_t start = row.start;
            ASSERT_EQ(m_p1->MoveFDisk(&start), 0u);
            EXPECT_EQ(start, row.start);
            EXPECT_EQ(m_p1->GetStart(), row.start);
        } else {
            ASSERT_EQ(m_p1->ResizeFDisk(row.size, 0), 0u);
        }
        EXPECT_EQ(m_p1->GetSize(), row.size);
        ASSERT_EQ(m_tree.requests.size(), 1u);
        EXPECT_EQ(m_tree.requests[0].StartDelta, row.shiftBytes);
        EXPECT_EQ(m_tree.requests[0].NewLength, row.sizeBytes);
        // Sent to the volume item only.
        for (const FakeCall& call : m_tree.calls) {
            if (call.code == fdisk::FDISK_IOCTL_RESIZE_MOVE) {
                EXPECT_EQ(call.item, m_v1);
            }
        }
        EXPECT_EQ(m_unboundAtResize, (std::vector<bool>{true, true, true}));
        EXPECT_TRUE(m_guardedAtResize);
        ExpectBoundAsBuilt();
        if (row.sectorSize == 512) {
            EXPECT_EQ(m_disk1->GetMbrID(), kMbrId);
            EXPECT_EQ(MbrIdOnImage(), kMbrId);
        }
    }
}

// The items are asked along each path from the group down to a component's
// disk, in that order (one record: the disk's answer leaves the component's
// offset, which the other tests rely on to find a partition).
TEST_F(PartLdmTest, OneRecordAlongEachPath) {
    ASSERT_NO_FATAL_FAILURE(Make(true));
    uint64_t start = 8192;
    ASSERT_EQ(m_p1->MoveFDisk(&start), 0u);
    std::vector<std::string> path;
    for (const FakeCall& call : m_tree.calls) {
        if (call.code != fdisk::FDISK_IOCTL_GET_INFO) {
            break;  // the release pass only
        }
        path.push_back(call.item->Name());
    }
    // p1 has already moved off where c1 names it: only the others are found.
    const std::vector<std::string> expected = {
        "group", "v1", "plex1", "c1",  "c1.disk",   //
        "group", "v2", "plex2", "c2a", "c2a.disk",  //
        "group", "v2", "plex2", "c2b", "c2b.disk",
    };
    // A first query of the group may come before the walk.
    if (!path.empty() && path.size() == expected.size() + 1) {
        EXPECT_EQ(path.front(), "group");
        path.erase(path.begin());
    }
    EXPECT_EQ(path, expected);
}

// With the MBR slots in use, the slots are cleared while the library works
// and given back from each component's slot byte less one; a byte of 0 is
// no slot.
TEST_F(PartLdmTest, MbrSlotsComeFromTheComponents) {
    ASSERT_NO_FATAL_FAILURE(Make(true));
    m_disk1->DiskRetained = 1;
    m_disk2->DiskRetained = 1;
    ASSERT_TRUE(m_disk1->AreMbrSlotsUsed());
    m_p1->SetSlotNumber(0);
    m_p2a->SetSlotNumber(1);
    m_p2b->SetSlotNumber(0);
    ASSERT_EQ(m_disk1->AddPartitionSlot(m_p1), 0u);
    ASSERT_EQ(m_disk1->AddPartitionSlot(m_p2a), 0u);
    ASSERT_EQ(m_disk2->AddPartitionSlot(m_p2b), 0u);
    ASSERT_EQ(m_disk1->GetSlot(0), m_p1);
    std::vector<CPartition*> slotsAtResize;
    m_tree.onResize = [&](const fdisk::FDISK_RESIZE_MOVE&) {
        for (unsigned i = 0; i < 4; ++i) {
            slotsAtResize.push_back(m_disk1->GetSlot(i));
        }
    };
    uint64_t start = 8192;
    ASSERT_EQ(m_p1->MoveFDisk(&start), 0u);
    EXPECT_EQ(slotsAtResize, (std::vector<CPartition*>(4, nullptr)));
    // c1's byte 3 and c2a's byte 4.
    EXPECT_EQ(m_p1->GetSlotNumber(), 2u);
    EXPECT_EQ(m_p2a->GetSlotNumber(), 3u);
    EXPECT_EQ(m_disk1->GetSlot(0), nullptr);
    EXPECT_EQ(m_disk1->GetSlot(1), nullptr);
    EXPECT_EQ(m_disk1->GetSlot(2), m_p1);
    EXPECT_EQ(m_disk1->GetSlot(3), m_p2a);
    EXPECT_EQ(m_disk1->GetUsedPrimarySlots(), 2u);
    // c2b's byte 0: out of the slots.
    EXPECT_EQ(m_p2b->GetSlotNumber(), kNoSlot);
    EXPECT_EQ(m_disk2->GetSlot(0), nullptr);
    ExpectBoundAsBuilt();
}

// The walk's skip rules. A failed query above or at a component passes
// over that component only; a failed query of its disk passes over the rest
// of its plex; a disk marked missing passes over its component only. A
// partition passed over keeps its item throughout.
TEST_F(PartLdmTest, WalkSkipsWhatItCannotRead) {
    struct Row {
        const char* name;
        std::function<void()> spoil;
        std::vector<bool> released;  // p1, p2a, p2b
    };
    const Row rows[] = {
        {"all readable", [] {}, {true, true, true}},
        {"group", [this] { m_group->failInfo = true; }, {true, false, false}},
        {"volume", [this] { m_v2->failInfo = true; }, {true, false, false}},
        {"plex", [this] { m_plex2->failInfo = true; }, {true, false, false}},
        {"first component", [this] { m_c2a->failInfo = true; }, {true, false, true}},
        {"first component's disk",
         [this] { m_c2a->children[0]->failInfo = true; },
         {true, false, false}},
        {"second component's disk",
         [this] { m_c2b->children[0]->failInfo = true; },
         {true, true, false}},
        {"first component's disk missing",
         [this] { m_c2a->children[0]->marker = -1; },
         {true, false, true}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Forget();
        m_tree = FakeTree{};
        ASSERT_NO_FATAL_FAILURE(Make(true));
        row.spoil();
        WatchResize();
        uint64_t start = 8192;
        ASSERT_EQ(m_p1->MoveFDisk(&start), 0u);
        EXPECT_EQ(m_unboundAtResize, row.released);
        // Released partitions are bound again, the others never let go.
        ExpectBoundAsBuilt();
    }
}

// A failed move and resize control gives the engine's code for the
// library's after the partitions are bound again (the moved one, which the
// library still places at its old start, to its volume) and the MBR
// identifier is back. The entry returns to the extent the volume kept and
// nothing is committed; a retry then shifts the volume from where it is.
TEST_F(PartLdmTest, FailedControlIsMappedAfterTheRelink) {
    struct Row {
        const char* name;
        bool resize;
        bool slots;
        uint8_t p1Slot;  // after, with the slots in use
    };
    const Row rows[] = {
        {"move", false, false, 0},
        {"resize", true, false, 0},
        // Not found by the walk: its own slot back.
        {"move, MBR slots", false, true, 0},
        // Found at its start: the component's slot.
        {"resize, MBR slots", true, true, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Forget();
        m_tree = FakeTree{};
        ASSERT_NO_FATAL_FAILURE(Make(true));
        if (row.slots) {
            m_disk1->DiskRetained = 1;
            m_p1->SetSlotNumber(0);
            ASSERT_EQ(m_disk1->AddPartitionSlot(m_p1), 0u);
        }
        WatchResize();
        m_tree.resizeAnswer = api::kErrNotRecognised;
        const std::vector<uint8_t> mbr = ReadSector(m_image, 0);
        uint32_t r = 0;
        if (row.resize) {
            r = m_p1->ResizeFDisk(12000, 0);
        } else {
            uint64_t start = 8192;
            r = m_p1->MoveFDisk(&start);
            EXPECT_EQ(start, 4096u);
        }
        EXPECT_EQ(r, api::kEngUnknownPartType);
        EXPECT_EQ(m_tree.requests.size(), 1u);
        EXPECT_EQ(m_unboundAtResize, (std::vector<bool>{true, true, true}));
        ExpectBoundAsBuilt();
        EXPECT_EQ(m_p1->GetStart(), 4096u);
        EXPECT_EQ(m_p1->GetEnd(), 12287u);
        EXPECT_EQ(m_disk1->GetPartByStart(4096), m_p1);
        if (row.slots) {
            EXPECT_EQ(m_p1->GetSlotNumber(), row.p1Slot);
            EXPECT_EQ(m_disk1->GetSlot(row.p1Slot), m_p1);
        }
        // Sector 0 as it was: the identifier back, no commit.
        EXPECT_EQ(ReadSector(m_image, 0), mbr);

        if (!row.resize) {
            m_tree.resizeAnswer = api::kOk;
            uint64_t start = 6144;
            ASSERT_EQ(m_p1->MoveFDisk(&start), 0u);
            ASSERT_EQ(m_tree.requests.size(), 2u);
            EXPECT_EQ(m_tree.requests[1].StartDelta, 2048 * 512);
            EXPECT_EQ(m_p1->GetFDiskItem(), m_v1);
            EXPECT_EQ(m_c1->offset, (6144u - 63) * 512);
        }
    }
}

// Without a dynamic volume item, or without a disk, nothing is sent and
// the partition keeps its item.
TEST_F(PartLdmTest, NotAVolumeItem) {
    ASSERT_NO_FATAL_FAILURE(Make(true));
    struct Row {
        const char* name;
        fdisk::IFDiskItem* item;
    };
    const Row rows[] = {{"no item", nullptr}, {"plex item", m_plex2}, {"group item", m_group}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(m_p2a->SetFDiskItem(row.item, nullptr), 0u);
        EXPECT_EQ(m_p2a->MoveResizeVolumeFDisk(0), kBioErrInternal);
        EXPECT_EQ(m_p2a->GetFDiskItem(), row.item);
        EXPECT_EQ(m_p2b->GetFDiskItem(), m_v2);
    }
    EXPECT_TRUE(m_tree.calls.empty());

    CBasicVolume loose;
    EXPECT_EQ(loose.MoveResizeVolumeFDisk(0), kBioErrInternal);
    EXPECT_TRUE(m_tree.calls.empty());
    ASSERT_EQ(m_p2a->SetFDiskItem(m_v2, nullptr), 0u);
}

// An MBR identifier of 0 read before the change is not replaced by a new
// one afterwards.
TEST_F(PartLdmTest, ZeroMbrIdStaysZero) {
    ASSERT_NO_FATAL_FAILURE(Make(true));
    WriteMbrId(0);
    const std::vector<uint8_t> before = ReadSector(m_image, 0);
    uint64_t start = 8192;
    ASSERT_EQ(m_p1->MoveFDisk(&start), 0u);
    ASSERT_EQ(m_tree.requests.size(), 1u);
    EXPECT_EQ(ReadSector(m_image, 0), before);
}

}  // namespace
