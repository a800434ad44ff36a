// GPT items that must not lose data: a resize or move that the neighbours
// or the usable area would cut is refused with nothing written, and an
// entry lying over the partition tables gets no window that writes.
#include <gtest/gtest.h>

#include "bootcamp_image.h"
#include "fdisk/fdisk_tree.h"
#include "image_builders.h"

namespace fdisk_test {
namespace {

// Drives GPT items on image files through IoCtl and block device windows, and compares hashes of
// the image before and after to show whether a request wrote. ResizeAndMove copies one sgdisk-made
// template for each request, opens the copy in a Tree, sends the request and checks the answer,
// the tree's shape and the file. TableWindow builds its images byte by byte, because the entries
// it needs lie over the partition tables. In both, the hash is taken before the Tree opens the
// image, so a write made while opening counts too. sgdisk is the independent judge of the tables.
constexpr int64_t kSector = 512;
constexpr int64_t kMiBs = int64_t(kMiB);

// The tree over one image; the device and the manager go with it.
class Tree {
public:
    // A failed CreateFDisk leaves disk null instead of raising a test failure here, so each test
    // asserts on disk before it uses the tree.
    Tree(const std::string& image, api::IBaseMemoryManager* mm, api::IBaseLog* log)
        : device(image) {
        api::IDeviceRWBlock* list[] = {&device};
        if (CreateFDisk(list, 1, mm, log, &manager) == api::kOk) {
            disk = manager->GetRootItem()->GetChild();
        }
    }
    // The body runs before the members are destroyed, so the manager is released while the device
    // it was given still exists.
    ~Tree() {
        if (manager != nullptr) {
            manager->Release();
        }
    }
    // Walks the sibling chain in the order the disk item gives it. Without a disk the list is
    // empty, so Shape and Partition stay callable on a tree that did not open.
    std::vector<fdisk::IFDiskItem*> Children() const {
        std::vector<fdisk::IFDiskItem*> list;
        for (fdisk::IFDiskItem* c = disk != nullptr ? disk->GetChild() : nullptr; c != nullptr;
             c = c->GetNext()) {
            list.push_back(c);
        }
        return list;
    }
    // The record is zeroed first, so a failed query yields a zero record along with the test
    // failure.
    static api::PARTITION_INFORMATION_EX Record(fdisk::IFDiskItem* item) {
        fdisk::FDISK_ITEM info{};
        size_t returned = 0;
        EXPECT_EQ(
            item->IoCtl(fdisk::FDISK_IOCTL_GET_INFO, nullptr, 0, &info, sizeof info, &returned),
            0u);
        return info.Partition;
    }
    // (first sector, last sector) of each child, free blocks negated.
    std::vector<std::pair<int64_t, int64_t>> Shape() const {
        std::vector<std::pair<int64_t, int64_t>> shape;
        for (fdisk::IFDiskItem* c : Children()) {
            const auto p = Record(c);
            // An all-zero partition type marks a free block. On the two-partition disk below, the
            // gap shows as (-34816, -40959), while partition 1 shows as (2048, 34815).
            const int64_t sign = fdisk::GuidIsZero(p.Gpt.PartitionType) ? -1 : 1;
            shape.emplace_back(sign * p.StartingOffset / kSector,
                               sign * ((p.StartingOffset + p.PartitionLength) / kSector - 1));
        }
        return shape;
    }
    // The child of GPT partition `number`.
    fdisk::IFDiskItem* Partition(uint32_t number) const {
        for (fdisk::IFDiskItem* c : Children()) {
            const auto p = Record(c);
            // The type is tested as well as the number, so a free block is not returned whatever
            // number its record carries.
            if (!fdisk::GuidIsZero(p.Gpt.PartitionType) && p.PartitionNumber == number) {
                return c;
            }
        }
        return nullptr;
    }

    FileDevice device;
    fdisk::IFDiskManager* manager = nullptr;
    fdisk::IFDiskItem* disk = nullptr;
};

// Drops the returned byte count; the tests judge a request by its result code and by what lands in
// the answer buffer.
api::Result Ctl(fdisk::IFDiskItem* item, uint32_t code, const void* in = nullptr, size_t inSize = 0,
                void* out = nullptr, size_t outSize = 0) {
    size_t returned = 0;
    return item->IoCtl(code, in, inSize, out, outSize, &returned);
}

// 64 MiB by sgdisk: partition 1 at 1 MiB and partition 2 at 20 MiB, 16 MiB
// each, so 3 MiB of free space lie between them and 28 MiB behind them.
constexpr int64_t kP1First = 2048, kP1Last = 34815;
constexpr int64_t kP2First = 40960, kP2Last = 73727;
// 64 MiB is 131072 sectors. The backup array and header take the last 33, from 131039 on, which
// leaves 131038 as the last usable one.
constexpr int64_t kLastUsable = 131038;

// The template is made once for the suite and is not opened by a Tree itself. An empty s_template
// records that making it failed, and SetUp turns that into a failure of each test.
class ResizeAndMove : public LibraryFixture {
protected:
    static void SetUpTestSuite() {
        s_dir = new TempDir;
        s_template = s_dir->File("template.img");
        if (!HaveTool("sgdisk") || !MakeImage(s_template, 64 * kMiB) ||
            Shell(Tool("sgdisk") + " -n 1:2048:34815 -t 1:0700 -n 2:40960:73727 -t 2:AF00 '" +
                  s_template + "'")
                    .status != 0) {
            s_template.clear();
        }
    }
    static void TearDownTestSuite() {
        delete s_dir;
        s_dir = nullptr;
    }
    void SetUp() override {
        LibraryFixture::SetUp();
        ORV_REQUIRE_TOOL("sgdisk", "fdisk");
        ASSERT_FALSE(s_template.empty()) << "sgdisk could not make the disk";
    }
    // Overwrites the same path each time. The caller's Tree lives inside one loop pass, so the
    // previous tree is gone before its image is replaced.
    std::string Fresh() {
        const std::string image = m_dir.File("disk.img");
        EXPECT_EQ(Shell("cp --sparse=always '" + s_template + "' '" + image + "'").status, 0);
        return image;
    }
    static inline TempDir* s_dir = nullptr;
    static inline std::string s_template;
    TempDir m_dir;
};

// Every request as a real change (with and without an answer buffer) and
// as a test, each on a fresh copy of the disk.
TEST_F(ResizeAndMove, ARequestTheBoundsWouldCutIsRefusedAndWritesNothing) {
    // A row holds one request and two expectations: whether the real change succeeds, and the
    // extent a test reports. A reachLength of 0 means that no extent can be reached, so even the
    // test is refused.
    struct Case {
        const char* what;
        uint32_t partition;
        int64_t delta;   // sectors
        int64_t length;  // sectors
        bool fits;
        // What a test answers: the extent that can be reached.
        int64_t reachDelta;
        int64_t reachLength;
    };
    const int64_t p1 = kP1Last - kP1First + 1;
    const int64_t p2 = kP2Last - kP2First + 1;
    const int64_t mib = kMiBs / kSector;
    // With p1 and p2 at 32768 sectors and mib at 2048, moving partition 1 right by 4 MiB starts it
    // at 10240. The next partition starts at 40960, so 30720 sectors fit, which is p1 - mib.
    // Moving partition 2 left by 4 MiB would start it at 32768, inside partition 1, so the
    // reachable start is 34816, a delta of -3 MiB.
    const Case cases[] = {
        {"move right with room", 1, 2 * mib, p1, true, 2 * mib, p1},
        {"move right up to the next partition", 1, 3 * mib, p1, true, 3 * mib, p1},
        {"move right into the next partition", 1, 4 * mib, p1, false, 4 * mib, p1 - mib},
        {"move right into the next partition, shorter", 1, 4 * mib, p1 - mib, true, 4 * mib,
         p1 - mib},
        {"move right past the last usable LBA", 2, 40 * mib, p2, false, 40 * mib,
         kLastUsable + 1 - kP2First - 40 * mib},
        {"move right far past the disk", 2, int64_t{1} << 40, p2, false, 0, 0},
        {"move left with room", 2, -3 * mib, p2, true, -3 * mib, p2},
        {"move left into the previous partition", 2, -4 * mib, p2, false, -3 * mib, p2},
        {"move left past the first usable LBA", 1, -2 * mib, p1, false, 34 - kP1First, p1},
        {"move left and grow over the freed space", 2, -3 * mib, p2 + 3 * mib, true, -3 * mib,
         p2 + 3 * mib},
        {"resize that fits", 1, 0, p1 + 3 * mib, true, 0, p1 + 3 * mib},
        {"resize that does not fit", 1, 0, p1 + 4 * mib, false, 0, p1 + 3 * mib},
        {"resize past the last usable LBA", 2, 0, kLastUsable + 2 - kP2First, false, 0,
         kLastUsable + 1 - kP2First},
        {"shrink", 2, 0, p2 - mib, true, 0, p2 - mib},
    };
    for (const Case& c : cases) {
        // Way 0 is the real change with an answer buffer, way 1 the real change without one, and
        // way 2 the test, which has a buffer too.
        for (int way = 0; way < 3; ++way) {
            const bool test = way == 2;
            const bool withAnswer = way != 1;
            SCOPED_TRACE(std::string(c.what) + (test         ? ", as a test"
                                                : withAnswer ? ""
                                                             : ", no answer buffer"));
            const std::string image = Fresh();
            const std::string before = ImageSha256(image);
            Tree tree(image, m_mm, m_log);
            ASSERT_NE(tree.disk, nullptr);
            const auto shape = tree.Shape();
            fdisk::IFDiskItem* item = tree.Partition(c.partition);
            ASSERT_NE(item, nullptr);
            const int64_t first = Tree::Record(item).StartingOffset / kSector;

            // The table counts in sectors, the request in bytes. Even the farthest move, 2^40
            // sectors, becomes 2^49 bytes and stays within 64 bits.
            const fdisk::FDISK_RESIZE_MOVE request{c.delta * kSector, uint64_t(c.length * kSector)};
            // A delta of -1 byte is no multiple of a sector, so it cannot be mistaken for a real
            // answer. After a refusal it must still be there.
            fdisk::FDISK_RESIZE_MOVE answer{-1, 1};
            const api::Result rc = Ctl(
                item, test ? fdisk::FDISK_IOCTL_TEST_RESIZE_MOVE : fdisk::FDISK_IOCTL_RESIZE_MOVE,
                &request, sizeof request, withAnswer ? &answer : nullptr,
                withAnswer ? sizeof answer : 0);
            const bool nowhere = c.reachLength == 0;
            if (test) {
                // A test succeeds for a request that does not fit and answers the clipped extent;
                // the real change with the same request is refused instead of being clipped.
                ASSERT_EQ(rc, nowhere ? api::kErrInvalid : api::kOk);
                if (!nowhere) {
                    EXPECT_EQ(answer.StartDelta, c.reachDelta * kSector);
                    EXPECT_EQ(answer.NewLength, uint64_t(c.reachLength * kSector));
                }
            } else if (!c.fits) {
                EXPECT_EQ(rc, api::kErrInvalid) << m_capture.text;
                if (withAnswer) {
                    EXPECT_EQ(answer.StartDelta, -1) << "a refusal answered an extent";
                }
            } else {
                ASSERT_EQ(rc, api::kOk) << m_capture.text;
                if (withAnswer) {
                    EXPECT_EQ(answer.StartDelta, c.delta * kSector);
                    EXPECT_EQ(answer.NewLength, uint64_t(c.length * kSector));
                }
            }
            // Tests and refusals share one rule: the file and the tree are both exactly as before.
            // What follows the continue applies to changes that went through.
            if (test || !c.fits) {
                EXPECT_EQ(ImageSha256(image), before) << "the disk was written";
                EXPECT_EQ(tree.Shape(), shape);
                continue;
            }
            // The item pointer fetched before the change is queried again, so the item itself must
            // report its new extent without a refresh.
            const auto record = Tree::Record(item);
            EXPECT_EQ(record.StartingOffset / kSector, first + c.delta);
            EXPECT_EQ(record.PartitionLength / kSector, c.length);
            std::string report;
            EXPECT_TRUE(SgdiskClean(image, &report)) << report;
            const SgdiskPartition p = SgdiskInfo(image, int(c.partition));
            EXPECT_EQ(int64_t(p.first), first + c.delta);
            EXPECT_EQ(int64_t(p.last - p.first + 1), c.length);
        }
    }
}

// Entries over the tables of an 8 MiB disk (16384 sectors, arrays of 32
// sectors at 2 and 16351, headers at 1 and 16383, usable 34..16350), made
// byte by byte.
constexpr uint64_t kDiskBytes = 8 * kMiB;
constexpr uint64_t kTotal = kDiskBytes / 512;
// One MBR sector, one header sector and 32 array sectors make 34, which is also the first usable
// LBA.
constexpr uint64_t kTableHead = 34;       // LBA 0 to the end of the primary array
constexpr uint64_t kBackupFirst = 16351;  // the backup array, then its header

// Needs sgdisk but not a template, since Write puts the crafted bytes straight into the image
// file.
class TableWindow : public LibraryFixture {
protected:
    void SetUp() override {
        LibraryFixture::SetUp();
        // gdisk's verdict on each image is the oracle of what is erroneous.
        ORV_REQUIRE_TOOL("sgdisk");
        m_image = m_dir.File("disk.img");
    }
    bool Write(const std::vector<uint8_t>& bytes) {
        FILE* f = std::fopen(m_image.c_str(), "wb");
        const bool ok =
            f != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        // fclose comes before ok in the condition, so the file is closed after a short write as
        // well, and an error while flushing also counts as a failure.
        return f != nullptr && std::fclose(f) == 0 && ok;
    }
    // Hashes sectors 0 to 33 and 16351 to 16383 and leaves out the usable area. A write into
    // partition data therefore changes the image hash but not this one.
    std::string Tables() {
        return plat::testing::Sha256Of(m_image, 0, kTableHead * 512) +
               plat::testing::Sha256Of(m_image, kBackupFirst * 512, (kTotal - kBackupFirst) * 512);
    }
    TempDir m_dir;
    std::string m_image;
};

// Each entry is listed with its true extent and opens as a window in either mode. Over the tables
// that window must refuse writing, zeroing and switching to writable, and edits of the item must
// fail.
TEST_F(TableWindow, AnEntryOverTheTablesGetsNoWindowThatWrites) {
    struct Case {
        const char* what;
        uint64_t first, last;
        bool overTables;
    };
    const Case cases[] = {
        {"from LBA 0", 0, 10239, true},
        {"inside the primary array", 2, 10239, true},
        {"ending inside the primary array", 2, 20, true},
        {"over the backup array", 2048, 16360, true},
        {"over the backup header", 2048, 16383, true},
        {"inside the usable area", 2048, 10239, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(Write(MakeGptImage(kDiskBytes, 128, c.first, c.last)));
        std::string report;
        // sgdisk has to complain about exactly the rows marked overTables, which ties the table of
        // cases to a second opinion.
        EXPECT_EQ(SgdiskClean(m_image, &report), !c.overTables) << report;
        const std::string image0 = ImageSha256(m_image);
        const std::string tables = Tables();
        Tree tree(m_image, m_mm, m_log);
        ASSERT_NE(tree.disk, nullptr) << m_capture.text;
        fdisk::IFDiskItem* item = tree.Partition(1);
        ASSERT_NE(item, nullptr) << "the entry is not listed";
        const auto record = Tree::Record(item);
        EXPECT_EQ(uint64_t(record.StartingOffset) / 512, c.first);
        EXPECT_EQ(uint64_t(record.StartingOffset + record.PartitionLength) / 512 - 1, c.last);
        // No free block is offered over the tables either.
        for (const auto& [first, last] : tree.Shape()) {
            // Free blocks are the negated ones, so the signs are turned back before comparing with
            // the limits: first sector 34 or later, last sector 16350 or earlier.
            if (first < 0) {
                EXPECT_GE(-first, int64_t(kTableHead));
                EXPECT_LT(-last, int64_t(kBackupFirst));
            }
        }

        // Asked for as callers ask: writable.
        api::IDeviceRWBlock* window = nullptr;
        ASSERT_EQ(item->CreateRWBlock(&window, false), 0u) << m_capture.text;
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(window->GetNumberOfBytes(), (c.last - c.first + 1) * 512);
        const std::vector<uint8_t> pattern(window->GetNumberOfBytes(), 0xA5);
        if (!c.overTables) {
            EXPECT_FALSE(window->IsReadOnly());
            // The counterpart: a window inside the usable area does take a write. Its sector 0 is
            // LBA 2048, so the table hashes must not move.
            EXPECT_EQ(window->WriteBytes(0, pattern.data(), 512, 0), 0u);
            window->Destroy();
            EXPECT_EQ(Tables(), tables);
            continue;
        }
        EXPECT_TRUE(window->IsReadOnly());
        EXPECT_EQ(window->WriteBytes(0, pattern.data(), pattern.size(), 0), api::kErrReadOnly);
        // Zeroing carries no buffer and is asked for by a flag, so it is checked apart from the
        // ordinary write.
        EXPECT_EQ(window->WriteBytes(0, nullptr, pattern.size(), api::kRwZero), api::kErrReadOnly);
        // The read-write control cannot lift it.
        const uint8_t writable = 0;
        EXPECT_EQ(window->IoControl(api::RWIOCTL_SET_RW_MODE, &writable, 1, nullptr, 0, nullptr),
                  api::kErrReadOnly);
        // Both the flag and an actual write are tried again, in case the refused control changed
        // the mode all the same.
        EXPECT_TRUE(window->IsReadOnly());
        EXPECT_EQ(window->WriteBytes(0, pattern.data(), 512, 0), api::kErrReadOnly);
        // What it holds can still be read.
        std::vector<uint8_t> sector(512);
        EXPECT_EQ(window->ReadBytes(0, sector.data(), sector.size(), 0), 0u);
        window->Destroy();
        ASSERT_EQ(item->CreateRWBlock(&window, true), 0u);
        EXPECT_TRUE(window->IsReadOnly());
        window->Destroy();

        // No edit touches it.
        const auto shape = tree.Shape();
        // One sector less at the same start would be valid for a sound entry. The expected
        // kErrInvalidGpt also differs from the kErrInvalid that a request gets for crossing its
        // bounds.
        const fdisk::FDISK_RESIZE_MOVE shrink{0, uint64_t(record.PartitionLength - 512)};
        fdisk::FDISK_RESIZE_MOVE answer{};
        EXPECT_EQ(Ctl(item, fdisk::FDISK_IOCTL_RESIZE_MOVE, &shrink, sizeof shrink),
                  fdisk::kErrInvalidGpt);
        EXPECT_EQ(Ctl(item, fdisk::FDISK_IOCTL_TEST_RESIZE_MOVE, &shrink, sizeof shrink, &answer,
                      sizeof answer),
                  fdisk::kErrInvalidGpt);
        EXPECT_EQ(
            Ctl(item, fdisk::FDISK_IOCTL_QUERY_RESIZE_MOVE, nullptr, 0, &answer, sizeof answer),
            fdisk::kErrInvalidGpt);
        const uint64_t size = uint64_t(record.PartitionLength) + 512;
        EXPECT_EQ(Ctl(item, fdisk::FDISK_IOCTL_GROW, &size, sizeof size), fdisk::kErrInvalidGpt);
        EXPECT_EQ(Ctl(item, fdisk::FDISK_IOCTL_DELETE), fdisk::kErrInvalidGpt);
        EXPECT_EQ(tree.Shape(), shape);
        EXPECT_EQ(Tables(), tables);
        // The whole image is compared last, after the window calls and the item requests, so it
        // covers them all, data area included.
        EXPECT_EQ(ImageSha256(m_image), image0);
    }
}

}  // namespace
}  // namespace fdisk_test
