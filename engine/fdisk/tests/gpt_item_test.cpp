// GPT disks through the item tree: a Boot Camp disk listed, resized and
// edited, its hybrid MBR following; partitions opened as block devices.
#include <gtest/gtest.h>

#include "bootcamp_image.h"
#include "fdisk/fdisk_tree.h"

namespace fdisk_test {
namespace {

// Opens GPT images as item trees, edits them through IoCtl and checks the outcome three ways: in
// the tree, with sgdisk and fdisk on the image file, and by comparing raw bytes or hashes. The
// GptItems fixture copies a Boot Camp template or lets a test make its own disk, then Open builds
// the tree over a device and Close releases it. Edits act on the items and the file together, so
// both sides are compared after a change and after a refusal. FaultDevice makes chosen sectors
// refuse writes, to show that a half-done table rewrite is undone.
constexpr int64_t k512MiB = 512 * int64_t(kMiB);

// An empty vector stands for failure, and a short read counts as one. Compared with non-empty
// expected bytes, it makes the check fail.
std::vector<uint8_t> ReadRange(const std::string& path, uint64_t offset, uint64_t length) {
    std::vector<uint8_t> bytes(length);
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0 || ::pread(fd, bytes.data(), length, off_t(offset)) != ssize_t(length)) {
        bytes.clear();
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return bytes;
}

// The bytes `dd` extracts from the image.
std::vector<uint8_t> DdExtract(const std::string& image, const std::string& out, uint64_t offset,
                               uint64_t length) {
    // The byte flags make skip and count plain byte numbers in spite of the 1 MiB block size. dd
    // truncates its output file, so a test may use the same out name again.
    Shell("dd if='" + image + "' of='" + out + "' bs=1M iflag=skip_bytes,count_bytes skip=" +
          std::to_string(offset) + " count=" + std::to_string(length) + " status=none");
    return ReadRange(out, 0, length);
}

// Takes the signed offsets and lengths that partition records carry and hashes that range of the
// file directly, past the library under test.
std::string DdHash(const std::string& image, int64_t offset, int64_t length) {
    return plat::testing::Sha256Of(image, uint64_t(offset), uint64_t(length));
}

// A device whose writes that touch [failFrom, failTo) fail: sector 0 for a
// refused MBR, the last sector for a GPT rewrite broken off half way.
class FaultDevice : public FileDevice {
public:
    using FileDevice::FileDevice;
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t flags) override {
        // Two half-open ranges overlap. With [0, 512) failing, a write at 512 passes and one of 1
        // MiB at 0 is refused whole, with nothing handed on to FileDevice.
        if (offset < failTo && offset + length > failFrom) {
            ++refused;
            return api::kErrWrite;
        }
        return FileDevice::WriteBytes(offset, buffer, length, flags);
    }
    void FailMbr() { failFrom = 0, failTo = 512; }
    void FailLastSector() { failFrom = GetNumberOfBytes() - 512, failTo = GetNumberOfBytes(); }
    // With failTo at 0 no unsigned offset lies below it, so the overlap test is false for each
    // write. This is also the state a new device starts in.
    void Heal() { failFrom = failTo = 0; }
    uint64_t failFrom = 0;
    uint64_t failTo = 0;
    int refused = 0;
};

// Holds one open tree at a time: m_manager owns it and m_disk points to its first disk. The image
// path is fixed per test, and the suite-wide template is only copied from.
class GptItems : public LibraryFixture {
protected:
    // sgdisk takes a second per image: the Boot Camp disk is made once and
    // copied for each test.
    static void SetUpTestSuite() {
        s_templates = new TempDir;
        s_bootCamp = s_templates->File("bootcamp.img");
        // Clearing the path records a failed build, which MakeBootCamp then reports as false. A
        // missing tool is left to the requirement in SetUp.
        if (HaveTool("sgdisk") && !MakeBootCampImage(s_bootCamp)) {
            s_bootCamp.clear();
        }
    }
    static void TearDownTestSuite() {
        delete s_templates;
        s_templates = nullptr;
    }
    bool MakeBootCamp() {
        return !s_bootCamp.empty() &&
               Shell("cp --sparse=always '" + s_bootCamp + "' '" + m_image + "'").status == 0;
    }
    static inline TempDir* s_templates = nullptr;
    static inline std::string s_bootCamp;

    void SetUp() override {
        LibraryFixture::SetUp();
        ORV_REQUIRE_TOOL("sgdisk", "fdisk");
        m_image = m_dir.File("disk.img");
    }
    void TearDown() override {
        // The manager was created on m_mm and m_log, so it is released before the base fixture is
        // torn down.
        Close();
        LibraryFixture::TearDown();
    }
    // Expects no tree to be open, since it overwrites m_manager. A test that reopens its disk
    // calls Close first.
    void Open(api::IDeviceRWBlock* device) {
        api::IDeviceRWBlock* list[] = {device};
        ASSERT_EQ(CreateFDisk(list, 1, m_mm, m_log, &m_manager), 0u) << m_capture.text;
        m_disk = m_manager->GetRootItem()->GetChild();
        ASSERT_NE(m_disk, nullptr);
        // A hybrid MBR also lists ordinary partitions, so this makes sure the disk was taken as
        // GPT and not by its MBR slots.
        ASSERT_EQ(Info(m_disk).ItemType, uint32_t(fdisk::FDISK_ITEM_GPT_DISK));
    }
    void Close() {
        // Clearing the pointer lets a test close early and TearDown call this again. m_disk keeps
        // its old value and must not be used until the next Open.
        if (m_manager != nullptr) {
            m_manager->Release();
            m_manager = nullptr;
        }
    }
    fdisk::FDISK_ITEM Info(fdisk::IFDiskItem* item) {
        fdisk::FDISK_ITEM info{};
        size_t returned = 0;
        EXPECT_EQ(
            item->IoCtl(fdisk::FDISK_IOCTL_GET_INFO, nullptr, 0, &info, sizeof info, &returned),
            0u);
        return info;
    }
    std::vector<fdisk::IFDiskItem*> Children() {
        std::vector<fdisk::IFDiskItem*> list;
        for (fdisk::IFDiskItem* c = m_disk->GetChild(); c != nullptr; c = c->GetNext()) {
            list.push_back(c);
        }
        return list;
    }
    // (start, length) of each child, free blocks with a negative length.
    std::vector<std::pair<int64_t, int64_t>> Shape() {
        std::vector<std::pair<int64_t, int64_t>> shape;
        for (fdisk::IFDiskItem* c : Children()) {
            // Binding a reference to a member of the returned temporary keeps the whole temporary
            // alive to the end of the loop pass.
            const auto& p = Info(c).Partition;
            const bool free = fdisk::GuidIsZero(p.Gpt.PartitionType);
            // Only the length carries the sign and both values are bytes. A free block of 512 MiB
            // at offset s is (s, -536870912).
            shape.emplace_back(p.StartingOffset, free ? -p.PartitionLength : p.PartitionLength);
        }
        return shape;
    }
    api::Result Ctl(fdisk::IFDiskItem* item, uint32_t code, const void* in = nullptr,
                    size_t inSize = 0, void* out = nullptr, size_t outSize = 0) {
        size_t returned = 0;
        return item->IoCtl(code, in, inSize, out, outSize, &returned);
    }
    // Delta and length are in bytes. An answer buffer is passed in any case, a local one if the
    // caller gives none, and test selects the code that only reports what can be reached.
    api::Result Resize(fdisk::IFDiskItem* item, int64_t delta, int64_t length,
                       fdisk::FDISK_RESIZE_MOVE* answer = nullptr, bool test = false) {
        fdisk::FDISK_RESIZE_MOVE request{delta, uint64_t(length)};
        fdisk::FDISK_RESIZE_MOVE local{};
        return Ctl(item,
                   test ? fdisk::FDISK_IOCTL_TEST_RESIZE_MOVE : fdisk::FDISK_IOCTL_RESIZE_MOVE,
                   &request, sizeof request, answer != nullptr ? answer : &local,
                   sizeof(fdisk::FDISK_RESIZE_MOVE));
    }
    // The size is in MiB, unlike the byte counts of Resize. On success made receives the record of
    // the new partition, so a caller can compare it with what the tools find.
    api::Result Create(fdisk::IFDiskItem* freeBlock, uint32_t mib,
                       api::PARTITION_INFORMATION_EX* made = nullptr) {
        fdisk::FDISK_CREATE_VOLUME_BASIC request{0, 0, mib, fdisk::BASIC_VOLUME_PRIMARY};
        api::PARTITION_INFORMATION_EX local{};
        return Ctl(freeBlock, fdisk::FDISK_IOCTL_CREATE_VOLUME_BASIC, &request, sizeof request,
                   made != nullptr ? made : &local, sizeof local);
    }
    // sgdisk reads the image file itself, so this also works while a tree is open and judges what
    // has really reached the file.
    void ExpectClean() {
        std::string report;
        EXPECT_TRUE(SgdiskClean(m_image, &report)) << report;
    }
    void ExpectRetained(bool retained) {
        EXPECT_EQ(Info(m_disk).GptDisk.Retained, retained ? 1u : 0u);
    }

    TempDir m_dir;
    std::string m_image;
    fdisk::IFDiskManager* m_manager = nullptr;
    fdisk::IFDiskItem* m_disk = nullptr;
};

// Read-only requests and refused ones against a Boot Camp disk. sgdisk supplies the expected
// values, so a mistake in reading the table cannot confirm itself.
TEST_F(GptItems, BootCampDiskIsListedAsSgdiskSeesIt) {
    ASSERT_TRUE(MakeBootCamp());
    FileDevice device(m_image);
    Open(&device);

    const fdisk::FDISK_ITEM info = Info(m_disk);
    EXPECT_EQ(info.GptDisk.Retained, 1u) << "the hybrid MBR is not recognised";
    EXPECT_EQ(info.GptDisk.Disk.totalSectors, 2 * kGiB / 512);
    const std::string diskId =
        After(Shell(Tool("sgdisk") + " -p '" + m_image + "'").out, "Disk identifier (GUID): ");
    EXPECT_EQ(GuidUpper(info.GptDisk.DiskId), diskId);

    // Three partitions and no free block: the gap before the EFI partition
    // is under 1 MiB.
    const std::vector<fdisk::IFDiskItem*> children = Children();
    ASSERT_EQ(children.size(), 3u);
    // Partition numbers start at 1 and the list at 0. With no free block in between, child n - 1
    // is partition n.
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        const fdisk::FDISK_ITEM item = Info(children[size_t(n - 1)]);
        const SgdiskPartition expected = SgdiskInfo(m_image, n);
        const api::PARTITION_INFORMATION_EX& p = item.Partition;
        EXPECT_EQ(item.ItemType, uint32_t(fdisk::FDISK_ITEM_GPT_PARTITION));
        EXPECT_EQ(p.PartitionNumber, uint32_t(n));
        EXPECT_EQ(GuidUpper(p.Gpt.PartitionType), expected.type);
        EXPECT_EQ(GuidUpper(p.Gpt.PartitionId), expected.unique);
        EXPECT_EQ(uint64_t(p.StartingOffset) / 512, expected.first);
        EXPECT_EQ(uint64_t(p.StartingOffset + p.PartitionLength) / 512 - 1, expected.last);
        EXPECT_EQ(p.Gpt.Attributes, expected.attributes);
        EXPECT_EQ(NameOf(p.Gpt), expected.name);

        fdisk::FDISK_POSITION position{};
        ASSERT_EQ(Ctl(children[size_t(n - 1)], fdisk::FDISK_IOCTL_GET_POSITION, nullptr, 0,
                      &position, sizeof position),
                  0u);
        EXPECT_EQ(position.StartSector, expected.first);
        // The number is the same for all three children: it names the disk, not the partition.
        EXPECT_EQ(position.DiskNumber, 3u);
    }

    fdisk::IFDiskItem* windows = children[2];
    const SgdiskPartition win = SgdiskInfo(m_image, 3);
    // Start and count are sectors relative to the partition: 10 and 5 map to win.first + 10 with
    // the count unchanged.
    fdisk::FDISK_TRANSLATE_IN range{10, 5};
    fdisk::FDISK_TRANSLATE_OUT mapped{};
    ASSERT_EQ(
        Ctl(windows, fdisk::FDISK_IOCTL_TRANSLATE, &range, sizeof range, &mapped, sizeof mapped),
        0u);
    EXPECT_EQ(mapped.Sector, win.first + 10);
    EXPECT_EQ(mapped.SectorCount, 5u);
    // The partition has last - first + 1 sectors, so index last - first is the final one. A range
    // that runs over the end is refused as a whole, not shortened.
    range = {win.last - win.first, 2};  // the last sector and one beyond
    EXPECT_EQ(
        Ctl(windows, fdisk::FDISK_IOCTL_TRANSLATE, &range, sizeof range, &mapped, sizeof mapped),
        api::kErrInvalid);

    fdisk::RETAIN_DISK retain{};
    for (int k = 0; k < 3; ++k) {
        retain.PartitionId[k] = Info(children[size_t(k)]).Partition.Gpt.PartitionId;
    }
    uint32_t can = 0;
    ASSERT_EQ(Ctl(m_disk, fdisk::FDISK_IOCTL_CAN_RETAIN_GPT, &retain, sizeof retain, &can, 4), 0u);
    EXPECT_EQ(can, 1u);
    // Eight bytes cannot hold the partition IDs, so the request is refused on its length alone.
    EXPECT_EQ(Ctl(m_disk, fdisk::FDISK_IOCTL_CAN_RETAIN_GPT, &retain, 8, &can, 4),
              api::kErrInvalid);

    // Growing in place needs the device's help, which a plain disk does
    // not give; a smaller size is no growth at all.
    const std::string before = ImageSha256(m_image);
    uint64_t bigger = uint64_t(Info(windows).Partition.PartitionLength) + kMiB;
    EXPECT_EQ(Ctl(windows, fdisk::FDISK_IOCTL_GROW, &bigger, sizeof bigger), api::kErrNotSupported);
    uint64_t smaller = kMiB;
    EXPECT_EQ(Ctl(windows, fdisk::FDISK_IOCTL_GROW, &smaller, sizeof smaller), api::kErrInvalid);
    // The hash was taken before the two grow requests, so neither refusal may have touched the
    // image.
    EXPECT_EQ(ImageSha256(m_image), before);

    // Codes a used partition does not answer.
    uint8_t answer[16] = {};
    EXPECT_EQ(Ctl(windows, fdisk::FDISK_IOCTL_GET_CREATE_VOLUME, nullptr, 0, answer, 6),
              api::kErrInvalid);
    EXPECT_EQ(Ctl(windows, fdisk::FDISK_IOCTL_SET_TYPE, answer, 1), api::kErrInvalid);
    // A used partition has its own error for this, apart from the general kErrInvalid of the codes
    // above.
    EXPECT_EQ(Create(windows, 1), fdisk::kErrNotFreeSpace);
    // Sixteen bytes are too few for an item record, and the caller gets an error that says so
    // instead of a cut record.
    EXPECT_EQ(Ctl(windows, fdisk::FDISK_IOCTL_GET_INFO, nullptr, 0, answer, sizeof answer),
              api::kErrBufferTooSmall);
}

// The resize road: macOS 512 MiB smaller, Windows moved down over the
// freed space and grown by as much, through the items.
TEST_F(GptItems, ResizeRoadKeepsTheHybridSlotsInStep) {
    ASSERT_TRUE(MakeBootCamp());
    // Boot Camp marks the Windows slot active for BIOS booting.
    ASSERT_EQ(
        Shell("printf '\\200' | dd of='" + m_image + "' bs=1 seek=478 conv=notrunc status=none")
            .status,
        0);
    const SgdiskPartition mac = SgdiskInfo(m_image, 2);
    const SgdiskPartition win = SgdiskInfo(m_image, 3);
    FileDevice device(m_image);
    Open(&device);
    std::vector<fdisk::IFDiskItem*> children = Children();
    ASSERT_EQ(children.size(), 3u);
    // Both pointers are used again after the resizes below, so an item has to survive changes to
    // itself and to its neighbour.
    fdisk::IFDiskItem* macItem = children[1];
    fdisk::IFDiskItem* winItem = children[2];
    const int64_t macLength = Info(macItem).Partition.PartitionLength;
    const int64_t winStart = Info(winItem).Partition.StartingOffset;
    const int64_t winLength = Info(winItem).Partition.PartitionLength;

    // A test changes nothing.
    const std::string before = ImageSha256(m_image);
    fdisk::FDISK_RESIZE_MOVE answer{};
    // With test set, the answer equals the request because a shrink in place always has room here.
    ASSERT_EQ(Resize(macItem, 0, macLength - k512MiB, &answer, true), 0u);
    EXPECT_EQ(answer.StartDelta, 0);
    EXPECT_EQ(answer.NewLength, uint64_t(macLength - k512MiB));
    EXPECT_EQ(ImageSha256(m_image), before);

    ASSERT_EQ(Resize(macItem, 0, macLength - k512MiB, &answer), 0u) << m_capture.text;
    const int64_t macStart = Info(macItem).Partition.StartingOffset;
    // The first element is taken from Shape itself, so the check is on the other three: macOS
    // shorter by 512 MiB, a free block of that size right behind it, and Windows where it was.
    EXPECT_EQ(Shape(),
              (std::vector<std::pair<int64_t, int64_t>>{Shape()[0],
                                                        {macStart, macLength - k512MiB},
                                                        {macStart + macLength - k512MiB, -k512MiB},
                                                        {winStart, winLength}}));
    ExpectRetained(true);
    // Without a request the partition may grow back over the free block.
    ASSERT_EQ(
        Ctl(macItem, fdisk::FDISK_IOCTL_QUERY_RESIZE_MOVE, nullptr, 0, &answer, sizeof answer), 0u);
    // The shrunk length plus the free 512 MiB behind it gives back the original length.
    EXPECT_EQ(answer.NewLength, uint64_t(macLength));

    // A start asked to fall inside macOS starts right after it.
    ASSERT_EQ(Resize(winItem, -2 * k512MiB, winLength + 2 * k512MiB, &answer, true), 0u);
    EXPECT_EQ(answer.StartDelta, -k512MiB);
    ASSERT_EQ(Resize(winItem, -k512MiB, winLength + k512MiB, &answer), 0u) << m_capture.text;
    EXPECT_EQ(answer.StartDelta, -k512MiB);
    EXPECT_EQ(answer.NewLength, uint64_t(winLength + k512MiB));
    // Windows has used up the free block, so the tree is back to three children.
    EXPECT_EQ(Children().size(), 3u);
    Close();

    ExpectClean();
    // 512 MiB are 1048576 sectors. macOS loses them at its end and Windows gains them at its
    // start, while the start of macOS and the end of Windows stay.
    const uint64_t shrink = uint64_t(k512MiB) / 512;
    const SgdiskPartition mac2 = SgdiskInfo(m_image, 2);
    const SgdiskPartition win2 = SgdiskInfo(m_image, 3);
    EXPECT_EQ(mac2.unique, mac.unique);
    EXPECT_EQ(mac2.first, mac.first);
    EXPECT_EQ(mac2.last, mac.last - shrink);
    EXPECT_EQ(win2.unique, win.unique);
    EXPECT_EQ(win2.first, win.first - shrink);
    EXPECT_EQ(win2.last, win.last);

    const std::vector<DosSlot> slots = FdiskDos(m_image);
    ASSERT_EQ(slots.size(), 3u);
    EXPECT_EQ(slots[0].type, 0xEEu);
    EXPECT_EQ(slots[0].start, 1u);
    // The 0xEE slot runs from sector 1 to just before macOS, so it covers the primary table and
    // the EFI partition, which has no slot of its own.
    EXPECT_EQ(slots[0].start + slots[0].sectors, mac2.first);
    EXPECT_EQ(slots[1].type, 0xAFu);
    EXPECT_EQ(slots[1].start, mac2.first);
    EXPECT_EQ(slots[1].sectors, mac2.last - mac2.first + 1);
    EXPECT_EQ(slots[2].type, 0x07u);
    // The slot has to follow both the new start and the new length; otherwise the BIOS side and
    // the GPT would disagree about where Windows lies.
    EXPECT_EQ(slots[2].start, win2.first);
    EXPECT_EQ(slots[2].sectors, win2.last - win2.first + 1);
    // The MBR table begins at byte 446 with 16 bytes an entry, so byte 478 opens the third one,
    // and 0x80 written there marks it active. The rewrite of start and length must carry that mark
    // over.
    EXPECT_TRUE(slots[2].boot);

    // Built anew from the disk, the tree still sees a hybrid disk.
    Open(&device);
    // The flag now comes from the MBR as it stands on disk, not from state kept by the tree that
    // did the edits.
    ExpectRetained(true);
    EXPECT_EQ(Children().size(), 3u);
}

// Walks a free block through its life: queried, partly turned into a partition, written through a
// window, and merged back by deletes. Hashes of the neighbouring data are compared along the way.
TEST_F(GptItems, CreateAndDeleteInFreeSpace) {
    ASSERT_TRUE(MakeImage(m_image, kGiB));
    ASSERT_EQ(Shell(Tool("sgdisk") +
                    " -n 1:2048:+16M -t 1:EF00 -A 1:set:60 -n 2:0:+16M -t 2:AF00 '" + m_image + "'")
                  .status,
              0);
    const SgdiskPartition p1 = SgdiskInfo(m_image, 1);
    const SgdiskPartition p2 = SgdiskInfo(m_image, 2);
    const int64_t p1Start = int64_t(p1.first) * 512,
                  p1Length = int64_t(p1.last - p1.first + 1) * 512;
    const int64_t p2Start = int64_t(p2.first) * 512,
                  p2Length = int64_t(p2.last - p2.first + 1) * 512;
    // Computed from sgdisk's figures, so the place where the library puts the new partition is
    // checked against an independent number.
    const int64_t freeStart = p2Start + p2Length;
    // Data in the partitions, and leftovers in the free space behind them.
    ASSERT_EQ(Shell("dd if=/dev/urandom of='" + m_image +
                    "' bs=1M seek=1 count=32 conv=notrunc "
                    "status=none")
                  .status,
              0);
    ASSERT_EQ(Shell("dd if=/dev/urandom of='" + m_image + "' bs=512 seek=" +
                    std::to_string(freeStart / 512) + " count=8 conv=notrunc status=none")
                  .status,
              0);
    // Taken after the random data is written and before the tree is opened. Later comparisons with
    // these hashes show damage from any step in between.
    const std::string p1Hash = DdHash(m_image, p1Start, p1Length);
    const std::string p2Hash = DdHash(m_image, p2Start, p2Length);

    FileDevice device(m_image);
    Open(&device);
    std::vector<fdisk::IFDiskItem*> children = Children();
    // The two partitions and the space behind them. The gap before partition 1 is too small to be
    // listed as free.
    ASSERT_EQ(children.size(), 3u);
    fdisk::IFDiskItem* freeBlock = children[2];
    fdisk::FDISK_GET_CREATE_VOLUME can{};
    ASSERT_EQ(Ctl(freeBlock, fdisk::FDISK_IOCTL_GET_CREATE_VOLUME, nullptr, 0, &can, sizeof can),
              0u);
    EXPECT_EQ(can.CanCreate, 1);
    EXPECT_EQ(can.Primary, 1);
    fdisk::FDISK_GET_CREATE_VOLUME_BASIC range{};
    ASSERT_EQ(Ctl(freeBlock, fdisk::FDISK_IOCTL_GET_CREATE_VOLUME_BASIC, nullptr, 0, &range,
                  sizeof range),
              0u);
    EXPECT_EQ(range.MinSize, kMiB);
    // The upper limit is the whole block, so a partition may fill the free space completely.
    EXPECT_EQ(range.MaxSize, uint64_t(Info(freeBlock).Partition.PartitionLength));
    // Preset to 1, so the expected 0 must have been written by the call.
    uint32_t deletable = 1;
    ASSERT_EQ(Ctl(freeBlock, fdisk::FDISK_IOCTL_CAN_DELETE, nullptr, 0, &deletable, 4), 0u);
    EXPECT_EQ(deletable, 0u);
    EXPECT_EQ(Ctl(freeBlock, fdisk::FDISK_IOCTL_DELETE), api::kErrInvalid);

    // Partition 1 carries the read-only attribute.
    api::IDeviceRWBlock* locked = nullptr;
    // The caller asks for a writable window, but attribute bit 60, set by sgdisk above, overrides
    // that, and the write is refused as well.
    ASSERT_EQ(children[0]->CreateRWBlock(&locked, false), 0u);
    EXPECT_TRUE(locked->IsReadOnly());
    EXPECT_EQ(locked->WriteBytes(0, std::vector<uint8_t>(512).data(), 512, 0), api::kErrReadOnly);
    locked->Destroy();

    api::PARTITION_INFORMATION_EX made{};
    // The new partition takes the front of the block: it starts at freeStart and is exactly 64 MiB
    // long, with the rest left free behind it.
    ASSERT_EQ(Create(freeBlock, 64, &made), 0u) << m_capture.text;
    EXPECT_EQ(made.PartitionNumber, 3u);
    EXPECT_EQ(made.StartingOffset, freeStart);
    EXPECT_EQ(made.PartitionLength, 64 * int64_t(kMiB));
    EXPECT_FALSE(fdisk::GuidIsZero(made.Gpt.PartitionId));
    uint32_t changed = 0;
    ASSERT_EQ(Ctl(m_disk, fdisk::FDISK_IOCTL_GET_MODIFIED, nullptr, 0, &changed, 4), 0u);
    EXPECT_EQ(changed, 1u);
    // The children are fetched again after the refresh, and pointers from the old list are not
    // used any more.
    ASSERT_EQ(Ctl(m_disk, fdisk::FDISK_IOCTL_REFRESH), 0u);
    children = Children();
    // Partitions 1 and 2, the new one, and what is left of the free block.
    ASSERT_EQ(children.size(), 4u);
    fdisk::IFDiskItem* p3 = children[2];
    ASSERT_EQ(Info(p3).Partition.StartingOffset, freeStart);

    ExpectClean();
    const SgdiskPartition p3Tool = SgdiskInfo(m_image, 3);
    EXPECT_EQ(p3Tool.first, uint64_t(freeStart) / 512);
    EXPECT_EQ(p3Tool.last, uint64_t(freeStart + made.PartitionLength) / 512 - 1);
    // The request names no type, so the partition gets the basic data type and the matching name.
    EXPECT_EQ(p3Tool.type, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
    EXPECT_EQ(p3Tool.unique, GuidUpper(made.Gpt.PartitionId));
    EXPECT_EQ(p3Tool.name, "Basic data partition");
    // No stale boot sector shows through in the new partition.
    EXPECT_EQ(ReadRange(m_image, uint64_t(freeStart), 1536), std::vector<uint8_t>(1536, 0));

    // A pattern through the new partition's block device lands where dd
    // finds it, and the neighbours keep their data.
    api::IDeviceRWBlock* block = nullptr;
    ASSERT_EQ(p3->CreateRWBlock(&block, false), 0u);
    ASSERT_EQ(block->GetNumberOfBytes(), uint64_t(made.PartitionLength));
    // The values repeat only after 2048 bytes, so data that lands one sector off compares unequal.
    std::vector<uint8_t> pattern(kMiB);
    for (size_t i = 0; i < pattern.size(); ++i) {
        pattern[i] = uint8_t((i * 131) >> 3);
    }
    const uint64_t at = 5 * kMiB;
    ASSERT_EQ(block->WriteBytes(at, pattern.data(), pattern.size(), 0), 0u);
    const uint64_t lastSector = uint64_t(made.PartitionLength) - 512;
    ASSERT_EQ(block->WriteBytes(lastSector, pattern.data(), 512, 0), 0u);
    // Two sectors starting at the last one would spill into the free space behind the partition;
    // the window ends the write with an error.
    EXPECT_EQ(block->WriteBytes(lastSector, pattern.data(), 1024, 0), api::kErrWrite);
    block->Destroy();
    EXPECT_EQ(DdExtract(m_image, m_dir.File("extract"), uint64_t(freeStart) + at, pattern.size()),
              pattern);
    EXPECT_EQ(DdExtract(m_image, m_dir.File("extract"), uint64_t(freeStart) + lastSector, 512),
              std::vector<uint8_t>(pattern.begin(), pattern.begin() + 512));
    // Taken after the pattern is in place, for the comparison once the partition has been deleted.
    const std::string p3Hash = DdHash(m_image, freeStart, made.PartitionLength);
    EXPECT_EQ(DdHash(m_image, p1Start, p1Length), p1Hash);
    EXPECT_EQ(DdHash(m_image, p2Start, p2Length), p2Hash);

    // Partition 2 between two used ones becomes free in place.
    ASSERT_EQ(Ctl(children[1], fdisk::FDISK_IOCTL_DELETE), 0u) << m_capture.text;
    ExpectClean();
    // sgdisk's own wording for an empty entry; looking for it confirms that the entry is gone from
    // the table and not just from the tree.
    EXPECT_NE(Shell(Tool("sgdisk") + " -i 2 '" + m_image + "'").out.find("does not exist"),
              std::string::npos);
    ASSERT_EQ(Ctl(m_disk, fdisk::FDISK_IOCTL_REFRESH), 0u);
    EXPECT_EQ(Shape().size(), 4u);
    // Used partitions lie on both sides, so the free block keeps exactly the old extent and merges
    // with nothing.
    EXPECT_EQ(Shape()[1], std::make_pair(p2Start, -p2Length));

    // Partition 3 between two free blocks: all three become one.
    ASSERT_EQ(Ctl(Children()[2], fdisk::FDISK_IOCTL_DELETE), 0u) << m_capture.text;
    // The merge shows at once, without a refresh: partition 1 and a single free block that begins
    // where partition 2 did.
    ASSERT_EQ(Children().size(), 2u);
    const auto& rest = Info(Children()[1]).Partition;
    EXPECT_EQ(rest.StartingOffset, p2Start);
    EXPECT_TRUE(fdisk::GuidIsZero(rest.Gpt.PartitionType));
    Close();
    ExpectClean();
    EXPECT_NE(Shell(Tool("sgdisk") + " -i 3 '" + m_image + "'").out.find("does not exist"),
              std::string::npos);
    EXPECT_EQ(DdHash(m_image, p1Start, p1Length), p1Hash);
    // A delete changes the tables and leaves the partition's contents in place.
    EXPECT_EQ(DdHash(m_image, freeStart, made.PartitionLength), p3Hash);
}

// Follows one hybrid disk through filling up, losing a mirrored partition, going back to a
// protective MBR and being made hybrid again. fdisk shows the slots after the steps that may
// change them.
TEST_F(GptItems, RetainedDiskHoldsFourPartitionsAndDropsDeletedMirrors) {
    ASSERT_TRUE(MakeBootCamp());
    FileDevice device(m_image);
    Open(&device);
    fdisk::IFDiskItem* macItem = Children()[1];
    const int64_t macLength = Info(macItem).Partition.PartitionLength;
    ASSERT_EQ(Resize(macItem, 0, macLength - k512MiB), 0u) << m_capture.text;
    // EFI, macOS, the freed 512 MiB and Windows, which makes index 2 the block to create in.
    ASSERT_EQ(Children().size(), 4u);

    // A fourth partition in the freed space; the MBR keeps its mirrors.
    ASSERT_EQ(Create(Children()[2], 256), 0u) << m_capture.text;
    ExpectClean();
    std::vector<DosSlot> slots = FdiskDos(m_image);
    // The new partition gets no slot: the three that were there stay, and slot 1 keeps the shrunk
    // macOS size.
    ASSERT_EQ(slots.size(), 3u);
    EXPECT_EQ(slots[0].type, 0xEEu);
    EXPECT_EQ(slots[1].type, 0xAFu);
    EXPECT_EQ(slots[1].sectors, uint64_t(macLength - k512MiB) / 512);
    EXPECT_EQ(slots[2].type, 0x07u);
    ASSERT_EQ(Ctl(m_disk, fdisk::FDISK_IOCTL_REFRESH), 0u);
    ExpectRetained(true);
    std::vector<fdisk::IFDiskItem*> children = Children();
    // Half of the 512 MiB is taken, so the order is EFI, macOS, the new partition, 256 MiB free,
    // then Windows at index 4.
    ASSERT_EQ(children.size(), 5u);
    // A fifth is more than a hybrid disk can hold.
    const std::string before = ImageSha256(m_image);
    // The free block has 256 MiB and the request asks for 64, so the refusal comes from the number
    // of partitions and not from lack of room.
    EXPECT_EQ(Create(children[3], 64), fdisk::kErrRetainedFull);
    EXPECT_EQ(ImageSha256(m_image), before);

    // Windows deleted: its slot goes, the macOS mirror stays.
    ASSERT_EQ(Ctl(children[4], fdisk::FDISK_IOCTL_DELETE), 0u) << m_capture.text;
    ExpectClean();
    slots = FdiskDos(m_image);
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(slots[0].type, 0xEEu);
    EXPECT_EQ(slots[1].type, 0xAFu);
    // Losing one mirror does not end the hybrid state as long as the macOS slot is there.
    ExpectRetained(true);

    // Unretained, the disk gets a protective MBR; retained again, the
    // hybrid MBR comes back over the partitions named.
    ASSERT_EQ(Ctl(m_disk, fdisk::FDISK_IOCTL_UNRETAIN_GPT), 0u);
    ExpectRetained(false);
    slots = FdiskDos(m_image);
    ASSERT_EQ(slots.size(), 1u);
    EXPECT_EQ(slots[0].type, 0xEEu);
    ExpectClean();
    // The disk is already unretained, and a second request is an error rather than a silent
    // success.
    EXPECT_EQ(Ctl(m_disk, fdisk::FDISK_IOCTL_UNRETAIN_GPT), api::kErrInvalid);

    ASSERT_EQ(Ctl(m_disk, fdisk::FDISK_IOCTL_REFRESH), 0u);
    // Starts zeroed and names just two partitions; the third ID stays empty because Windows is
    // gone.
    fdisk::RETAIN_DISK retain{};
    retain.PartitionId[0] = Info(Children()[0]).Partition.Gpt.PartitionId;
    retain.PartitionId[1] = Info(Children()[1]).Partition.Gpt.PartitionId;
    ASSERT_EQ(Ctl(m_disk, fdisk::FDISK_IOCTL_RETAIN_GPT, &retain, sizeof retain), 0u);
    ExpectRetained(true);
    slots = FdiskDos(m_image);
    // Two IDs give 0xEE and one mirror: the EFI partition again falls under the 0xEE slot, and the
    // partition created above, which was not named, does not appear.
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(slots[1].type, 0xAFu);
    ExpectClean();
}

// An entry that ends before it starts is an erroneous item beside the
// others: its resize, move, grow and delete answer an error, it opens no
// writable window, and the table is never written while it is there.
TEST_F(GptItems, ErroneousEntryIsShownNeverEdited) {
    // The corpus's small Boot Camp disk with its macOS entry ending at 4000.
    const std::string make =
        std::string(ORV_TEST_SRCDIR) + "/tests/cases/read-entry-ends-before-start/make.sh";
    ASSERT_EQ(Shell("sh '" + make + "' '" + m_image + "'").status, 0);
    const std::string before = ImageSha256(m_image);
    FileDevice device(m_image);
    Open(&device);
    // Free blocks are filtered out, so the indices below follow the table entries whatever gaps
    // lie between them.
    std::vector<fdisk::IFDiskItem*> used;
    for (fdisk::IFDiskItem* c : Children()) {
        if (!fdisk::GuidIsZero(Info(c).Partition.Gpt.PartitionType)) {
            used.push_back(c);
        }
    }
    ASSERT_EQ(used.size(), 3u);
    fdisk::IFDiskItem* bad = used[1];
    EXPECT_EQ(Info(bad).Partition.PartitionNumber, 2u);
    EXPECT_EQ(Info(bad).Partition.Erroneous, 1);
    EXPECT_EQ(Info(used[0]).Partition.Erroneous, 0);
    EXPECT_EQ(Info(used[2]).Partition.Erroneous, 0);

    fdisk::FDISK_RESIZE_MOVE answer{};
    EXPECT_EQ(Resize(bad, 0, k512MiB), fdisk::kErrInvalidGpt);
    EXPECT_EQ(Resize(bad, 0, k512MiB, &answer, true), fdisk::kErrInvalidGpt);
    // A move is refused with the same error as a resize, so the state of the entry decides and not
    // the values asked for.
    EXPECT_EQ(Resize(bad, int64_t(kMiB), 0), fdisk::kErrInvalidGpt);
    EXPECT_EQ(Ctl(bad, fdisk::FDISK_IOCTL_QUERY_RESIZE_MOVE, nullptr, 0, &answer, sizeof answer),
              fdisk::kErrInvalidGpt);
    const uint64_t size = k512MiB;
    EXPECT_EQ(Ctl(bad, fdisk::FDISK_IOCTL_GROW, &size, sizeof size), fdisk::kErrInvalidGpt);
    EXPECT_EQ(Ctl(bad, fdisk::FDISK_IOCTL_DELETE), fdisk::kErrInvalidGpt);
    // The question itself is answered with success and the verdict is in the value. It is preset
    // to 1, so the 0 must come from the call.
    uint32_t canDelete = 1;
    EXPECT_EQ(Ctl(bad, fdisk::FDISK_IOCTL_CAN_DELETE, nullptr, 0, &canDelete, 4), 0u);
    EXPECT_EQ(canDelete, 0u);
    api::IDeviceRWBlock* window = nullptr;
    EXPECT_NE(bad->CreateRWBlock(&window, false), 0u);
    // A failed open leaves the pointer null, so there is no window to destroy.
    EXPECT_EQ(window, nullptr);

    // A table write would have to drop or rewrite the entry: an edit of
    // another partition is refused too.
    const int64_t windowsLength = Info(used[2]).Partition.PartitionLength;
    // One MiB less would fit without trouble on a sound table, so the refusal can only come from
    // the bad entry beside it.
    EXPECT_NE(Resize(used[2], 0, windowsLength - int64_t(kMiB)), 0u);
    // Stricter than the hash, which would not notice a write that put the same bytes back.
    EXPECT_EQ(device.writeCalls, 0);
    EXPECT_EQ(ImageSha256(m_image), before);
}

// The MBR write of a Boot Camp rewrite fails after the GPT went out: both
// tables are as they were, and the tree too.
TEST_F(GptItems, FailedMbrWriteLeavesBothTables) {
    ASSERT_TRUE(MakeBootCamp());
    const uint64_t size = 2 * kGiB;
    // One MiB at each end takes in the MBR with the primary table and the backup table, so
    // comparing the two shows any trace left by a change that was broken off.
    const std::vector<uint8_t> head = ReadRange(m_image, 0, kMiB);
    const std::vector<uint8_t> tail = ReadRange(m_image, size - kMiB, kMiB);
    FaultDevice device(m_image);
    Open(&device);
    fdisk::IFDiskItem* macItem = Children()[1];
    const int64_t macLength = Info(macItem).Partition.PartitionLength;

    // Set after Open, so the tree is built normally and the fault hits the edit alone.
    device.FailMbr();
    const int writesBefore = device.writeCalls;
    EXPECT_EQ(Resize(macItem, 0, macLength - k512MiB), api::kErrWrite);
    // Makes sure the error came from the sector set to fail and not from an earlier refusal of the
    // request.
    EXPECT_GT(device.refused, 0);
    EXPECT_GT(device.writeCalls - writesBefore, device.refused) << "the GPT was never written";
    EXPECT_EQ(ReadRange(m_image, 0, kMiB), head);
    EXPECT_EQ(ReadRange(m_image, size - kMiB, kMiB), tail);
    // The item must report the old length again; a tree that kept the new one would disagree with
    // the restored tables.
    EXPECT_EQ(Info(macItem).Partition.PartitionLength, macLength);
    EXPECT_EQ(Children().size(), 3u);
    ExpectRetained(true);
    ExpectClean();

    // Deleting fails the same way and the tree keeps the partition.
    EXPECT_EQ(Ctl(Children()[2], fdisk::FDISK_IOCTL_DELETE), api::kErrWrite);
    EXPECT_EQ(ReadRange(m_image, 0, kMiB), head);
    EXPECT_EQ(ReadRange(m_image, size - kMiB, kMiB), tail);
    EXPECT_EQ(Children().size(), 3u);

    // Once the disk takes writes again the same change goes through.
    device.Heal();
    // The same item and request succeed now, which shows that the failures left no state behind
    // that blocks a later change.
    EXPECT_EQ(Resize(macItem, 0, macLength - k512MiB), 0u) << m_capture.text;
    ExpectClean();
    EXPECT_EQ(FdiskDos(m_image)[1].sectors, uint64_t(macLength - k512MiB) / 512);

    // A new partition leaves the MBR as it is; a GPT write broken off at
    // the backup header is undone just the same, and the free block stays.
    const auto shape = Shape();
    // Taken anew, because the resize that went through has changed the tables at both ends.
    const std::vector<uint8_t> head2 = ReadRange(m_image, 0, kMiB);
    const std::vector<uint8_t> tail2 = ReadRange(m_image, size - kMiB, kMiB);
    // The last sector holds the backup header, so writes elsewhere on the disk still go through
    // and have to be rolled back once this one fails.
    device.FailLastSector();
    EXPECT_EQ(Create(Children()[2], 64), api::kErrWrite);
    // Index 2 is the 512 MiB block freed by the resize. It must come back whole, with no trace of
    // the 64 MiB partition.
    EXPECT_EQ(Shape(), shape);
    EXPECT_EQ(ReadRange(m_image, 0, kMiB), head2);
    EXPECT_EQ(ReadRange(m_image, size - kMiB, kMiB), tail2);
    device.Heal();
    ExpectClean();
}

}  // namespace
}  // namespace fdisk_test
