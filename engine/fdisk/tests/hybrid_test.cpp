// Rewriting a Boot Camp disk: the GPT and its hybrid MBR stay in step.
#include <gtest/gtest.h>

#include "bootcamp_image.h"
#include "fdisk/fdisk_tree.h"
#include "fdisk/gpt/hybrid_mbr.h"

namespace fdisk_test {
namespace {

// In 512-byte sectors this is 524288, the figure by which sector numbers shift when an extent
// changes by this size.
constexpr int64_t k256MiB = 256 * int64_t(kMiB);

// Edits go through the engine, while the results are read back with sgdisk and fdisk, so a mistake
// shared by the engine's own reader and writer does not hide itself. The tests reuse m_image as
// the working disk and remake or overwrite it before they edit it.
class Hybrid : public LibraryFixture {
protected:
    void SetUp() override {
        LibraryFixture::SetUp();
        ORV_REQUIRE_TOOL("sgdisk", "fdisk");
        m_image = m_dir.File("bootcamp.img");
    }
    // The style check comes before callers touch the GPT part of an entry. A failed ASSERT returns
    // from this helper alone, not from the test that called it.
    void ReadGpt(FileDevice& device, Layout<api::DRIVE_LAYOUT_INFORMATION_EX>& layout) {
        ASSERT_EQ(GetDriveLayoutEx(&device, m_mm, m_log, &layout.p, &layout.size), 0u);
        ASSERT_EQ(layout->PartitionStyle, api::PARTITION_STYLE_GPT);
    }
    void ExpectClean() {
        std::string report;
        EXPECT_TRUE(SgdiskClean(m_image, &report)) << report;
    }
    TempDir m_dir;
    std::string m_image;
};

// The resize road: macOS 256 MiB smaller, Windows moved down over the freed
// space and grown by as much.
TEST_F(Hybrid, ResizeMovesTheMirrorSlotsAlong) {
    ASSERT_TRUE(MakeBootCampImage(m_image));
    // Boot Camp marks the Windows slot active for BIOS booting.
    ASSERT_EQ(
        Shell("printf '\\200' | dd of='" + m_image + "' bs=1 seek=478 conv=notrunc status=none")
            .status,
        0);
    // The extents are taken before the edit, since they are the base for the expected values
    // below.
    const SgdiskPartition mac = SgdiskInfo(m_image, 2);
    const SgdiskPartition win = SgdiskInfo(m_image, 3);
    {
        // The device lives in this block alone, so it is gone before the outside tools look at the
        // image.
        FileDevice device(m_image);
        Layout<api::DRIVE_LAYOUT_INFORMATION_EX> layout(m_mm);
        ReadGpt(device, layout);
        ASSERT_EQ(layout->PartitionCount, 3u);
        // Entry 1 is macOS and entry 2 Windows. The end of macOS and the start of Windows go down
        // by the same amount, and Windows grows by it, so its end stays put: (start - 256 MiB) +
        // (length + 256 MiB) is the old sum. That is why win2.last must equal win.last below.
        layout->PartitionEntry[1].PartitionLength -= k256MiB;
        layout->PartitionEntry[2].StartingOffset -= k256MiB;
        layout->PartitionEntry[2].PartitionLength += k256MiB;
        ASSERT_EQ(SetDriveLayoutEx(&device, m_mm, m_log, layout.p), 0u) << m_capture.text;
    }
    ExpectClean();
    const uint64_t shrink = uint64_t(k256MiB) / 512;
    SgdiskPartition mac2 = SgdiskInfo(m_image, 2);
    SgdiskPartition win2 = SgdiskInfo(m_image, 3);
    EXPECT_EQ(mac2.unique, mac.unique);
    EXPECT_EQ(mac2.first, mac.first);
    EXPECT_EQ(mac2.last, mac.last - shrink);
    EXPECT_EQ(win2.unique, win.unique);
    EXPECT_EQ(win2.first, win.first - shrink);
    EXPECT_EQ(win2.last, win.last);

    std::vector<DosSlot> slots = FdiskDos(m_image);
    ASSERT_EQ(slots.size(), 3u);
    EXPECT_EQ(slots[0].type, 0xEEu);
    EXPECT_EQ(slots[0].start, 1u);
    // The 0xEE slot starts at sector 1 and must end right before the first mirror, without gap or
    // overlap. It thereby also covers the EFI partition, which has no slot of its own here.
    EXPECT_EQ(slots[0].start + slots[0].sectors, mac2.first);
    EXPECT_FALSE(slots[0].boot);
    EXPECT_EQ(slots[1].type, 0xAFu);
    EXPECT_EQ(slots[1].start, mac2.first);
    // The last sector sgdisk reports is inclusive, hence the + 1 to get a count.
    EXPECT_EQ(slots[1].sectors, mac2.last - mac2.first + 1);
    EXPECT_FALSE(slots[1].boot);
    EXPECT_EQ(slots[2].type, 0x07u);
    EXPECT_EQ(slots[2].start, win2.first);
    EXPECT_EQ(slots[2].sectors, win2.last - win2.first + 1);
    // The flag set by dd before the edit has to survive although the slot's start and size were
    // both rewritten.
    EXPECT_TRUE(slots[2].boot);

    // Read back, the disk is still hybrid.
    FileDevice device(m_image);
    // The classic call gives the MBR's view of the disk and the extended one the GPT's.
    // IsGptRetained needs both, as it judges them against each other.
    Layout<api::DRIVE_LAYOUT_INFORMATION> classic(m_mm);
    ASSERT_EQ(GetDriveLayout(&device, m_mm, m_log, &classic.p, &classic.size), 0u);
    Layout<api::DRIVE_LAYOUT_INFORMATION_EX> gpt(m_mm);
    ReadGpt(device, gpt);
    EXPECT_TRUE(fdisk::IsGptRetained(classic.p, gpt.p));
}

// A mirrored partition that goes away takes its slot with it; when no
// mirror is left the MBR becomes protective.
TEST_F(Hybrid, DeletedMirrorsLeaveTheMbr) {
    struct Case {
        const char* what;
        std::vector<uint32_t> keep;  // entries of the layout that stay
        // Slot types expected in the MBR afterwards, in slot order; their number is also the
        // expected number of slots.
        std::vector<unsigned> types;
    };
    const Case cases[] = {
        {"Windows deleted", {0, 1}, {0xEE, 0xAF}},
        {"macOS and Windows deleted", {0}, {0xEE}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a fresh image, because the one before has already deleted partitions
        // from it.
        ASSERT_TRUE(MakeBootCampImage(m_image));
        {
            FileDevice device(m_image);
            Layout<api::DRIVE_LAYOUT_INFORMATION_EX> layout(m_mm);
            ReadGpt(device, layout);
            uint32_t n = 0;
            for (uint32_t i : c.keep) {
                // Packing in place works because keep is in ascending order: n never runs ahead of
                // i, so no entry is overwritten before it is read.
                layout->PartitionEntry[n++] = layout->PartitionEntry[i];
            }
            layout->PartitionCount = n;
            ASSERT_EQ(SetDriveLayoutEx(&device, m_mm, m_log, layout.p), 0u) << m_capture.text;
        }
        ExpectClean();
        std::vector<DosSlot> slots = FdiskDos(m_image);
        ASSERT_EQ(slots.size(), c.types.size());
        for (size_t k = 0; k < slots.size(); ++k) {
            EXPECT_EQ(slots[k].type, c.types[k]);
        }
        // A lone 0xEE slot has no mirror to stop at, so it takes the largest 32-bit sector count
        // instead of ending before a partition as it does in a hybrid MBR.
        if (c.types.size() == 1) {
            EXPECT_EQ(slots[0].start, 1u);
            EXPECT_EQ(slots[0].sectors, 0xFFFFFFFFu);
        }
    }
}

// The hybrid kinds sgdisk makes, each with the Windows slot active as Boot
// Camp leaves it: the rewrite of an unchanged layout leaves sectors 0-33
// and the backup copy byte for byte, and a 512 MiB shrink of macOS, by the
// extended writer or through the item tree, keeps every slot's place, type
// and boot flag with the mirrors at their partitions' new extents.
TEST_F(Hybrid, EveryHybridKindIsKeptThroughRewriteAndShrink) {
    struct Kind {
        const char* what;
        const char* hybrid;  // sgdisk -h
        // Index of the Windows slot counted from 0. With "2:3" the 0xEE slot takes index 0 and
        // Windows lands at 2; with "2:3:EE" the mirrors come first and Windows is at 1.
        int windowsSlot;
    };
    const Kind kinds[] = {
        {"Boot Camp, 0xEE first", "2:3", 2},
        {"0xEE last", "2:3:EE", 1},
        {"three mirrors, the EFI partition first", "1:2:3", 3},
        {"Windows alone", "3", 1},
    };
    // Both roads must give the same disk, so the checks after each step are shared and just the
    // edit itself differs.
    enum class Road { kExtendedWriter, kItemTree };
    const int64_t k512MiB = 512 * int64_t(kMiB);
    // The made images are kept apart from m_image, so that each kind is built once and both roads
    // start from identical bytes.
    TempDir templates;
    for (const Kind& kind : kinds) {
        const std::string made = templates.File(std::string("made-") + kind.hybrid + ".img");
        ASSERT_TRUE(MakeBootCampImage(made, kind.hybrid)) << kind.what;
        // The slot table starts at byte 446 with 16 bytes a slot, and the boot flag is a slot's
        // first byte. Windows in slot 2 gives 446 + 32 = 478, the offset the resize test writes
        // to. Octal 200 is 0x80, active, and notrunc keeps dd from cutting the image off after
        // that byte.
        ASSERT_EQ(Shell("printf '\\200' | dd of='" + made + "' bs=1 seek=" +
                        std::to_string(446 + 16 * kind.windowsSlot) + " conv=notrunc status=none")
                      .status,
                  0);
        for (Road road : {Road::kExtendedWriter, Road::kItemTree}) {
            SCOPED_TRACE(std::string(kind.what) +
                         (road == Road::kItemTree ? ", item tree" : ", extended writer"));
            ASSERT_EQ(Shell("cp --sparse=always '" + made + "' '" + m_image + "'").status, 0);
            const int64_t size = int64_t(2 * kGiB);
            // 34 sectors from the start are the MBR, the GPT header and 32 sectors of entries. The
            // backup at the end has no MBR, hence 33 sectors there.
            const std::string head = plat::testing::Sha256Of(m_image, 0, 34 * 512);
            const std::string tail = plat::testing::Sha256Of(m_image, size - 33 * 512, 33 * 512);
            const std::vector<DosSlot> slots = FdiskDos(m_image);
            // Shows that dd hit the Windows slot; otherwise the later boot flag comparison would
            // prove nothing about Windows.
            ASSERT_TRUE(slots.size() >= 2u && slots[kind.windowsSlot].boot);
            // Indexed by partition number, so element 0 stays unused. These are the old extents,
            // used below to tell which partition a slot mirrored.
            SgdiskPartition part[4];
            for (int n = 1; n <= 3; ++n) {
                part[n] = SgdiskInfo(m_image, n);
            }

            // The device, the manager and the macOS item outlive the first step, since the shrink
            // further down goes on with the same open tree.
            FileDevice device(m_image);
            fdisk::IFDiskManager* manager = nullptr;
            fdisk::IFDiskItem* mac = nullptr;
            if (road == Road::kExtendedWriter) {
                Layout<api::DRIVE_LAYOUT_INFORMATION_EX> layout(m_mm);
                ReadGpt(device, layout);
                ASSERT_EQ(SetDriveLayoutEx(&device, m_mm, m_log, layout.p), 0u) << m_capture.text;
            } else {
                api::IDeviceRWBlock* list[] = {&device};
                ASSERT_EQ(CreateFDisk(list, 1, m_mm, m_log, &manager), 0u) << m_capture.text;
                // The root's child is the disk, and the disk's children are its partitions.
                fdisk::IFDiskItem* disk = manager->GetRootItem()->GetChild();
                ASSERT_NE(disk, nullptr);
                fdisk::FDISK_ITEM info{};
                size_t returned = 0;
                ASSERT_EQ(disk->IoCtl(fdisk::FDISK_IOCTL_GET_INFO, nullptr, 0, &info, sizeof info,
                                      &returned),
                          0u);
                EXPECT_EQ(info.GptDisk.Retained, 1u);
                // Second child of the disk; the partition number is checked below before the item
                // is resized.
                mac = disk->GetChild()->GetNext();
                // The tree has no rewrite of its own: a resize to the same
                // extent must leave the disk alone.
                ASSERT_EQ(mac->IoCtl(fdisk::FDISK_IOCTL_GET_INFO, nullptr, 0, &info, sizeof info,
                                     &returned),
                          0u);
                ASSERT_EQ(info.Partition.PartitionNumber, 2u);
                // The first value is 0, for no move, and the second is the present length in
                // bytes, so the request asks for no change at all.
                fdisk::FDISK_RESIZE_MOVE same{0, uint64_t(info.Partition.PartitionLength)};
                fdisk::FDISK_RESIZE_MOVE answer{};
                ASSERT_EQ(mac->IoCtl(fdisk::FDISK_IOCTL_RESIZE_MOVE, &same, sizeof same, &answer,
                                     sizeof answer, &returned),
                          0u)
                    << m_capture.text;
            }
            // Comparing hashes of the raw sectors also catches changes that a parsed comparison
            // would miss, such as a new checksum or a slot field the tools do not report.
            EXPECT_EQ(plat::testing::Sha256Of(m_image, 0, 34 * 512), head);
            EXPECT_EQ(plat::testing::Sha256Of(m_image, size - 33 * 512, 33 * 512), tail);

            // Shrink macOS by 512 MiB.
            if (road == Road::kExtendedWriter) {
                Layout<api::DRIVE_LAYOUT_INFORMATION_EX> layout(m_mm);
                ReadGpt(device, layout);
                bool found = false;
                for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
                    auto& e = layout->PartitionEntry[i];
                    // The entry is looked up by its number rather than its index, and found guards
                    // against a loop that silently edits nothing.
                    if (e.PartitionNumber == 2) {
                        e.PartitionLength -= k512MiB;
                        e.RewritePartition = 1;
                        found = true;
                    }
                }
                ASSERT_TRUE(found);
                ASSERT_EQ(SetDriveLayoutEx(&device, m_mm, m_log, layout.p), 0u) << m_capture.text;
            } else {
                // The length comes from sgdisk's sectors, not from the engine. The request takes
                // the new total length, not the difference.
                const int64_t length = int64_t(part[2].last - part[2].first + 1) * 512;
                fdisk::FDISK_RESIZE_MOVE request{0, uint64_t(length - k512MiB)};
                fdisk::FDISK_RESIZE_MOVE answer{};
                size_t returned = 0;
                ASSERT_EQ(mac->IoCtl(fdisk::FDISK_IOCTL_RESIZE_MOVE, &request, sizeof request,
                                     &answer, sizeof answer, &returned),
                          0u)
                    << m_capture.text;
                // The items are not used after this point; the checks that follow work on the
                // image and the device.
                manager->Release();
            }
            ExpectClean();
            const SgdiskPartition mac2 = SgdiskInfo(m_image, 2);
            EXPECT_EQ(mac2.first, part[2].first);
            EXPECT_EQ(mac2.last, part[2].last - uint64_t(k512MiB) / 512);

            // Each mirror where its partition now is, the 0xEE slot up to the
            // first mirror, everything else as it was.
            std::vector<DosSlot> want = slots;
            // Starts at the maximum so that the first mirror found replaces it.
            uint64_t firstMirror = UINT64_MAX;
            for (DosSlot& s : want) {
                if (s.type == 0xEE) {
                    continue;
                }
                int n = 1;
                // A slot is paired with a partition by its exact old start and size, because it
                // carries no partition number. If n reaches 4 nothing matched and the test stops.
                // When Windows alone is mirrored its extent does not change, so the expected slots
                // equal the old ones.
                while (n <= 3 && !(part[n].first == s.start &&
                                   part[n].last - part[n].first + 1 == s.sectors)) {
                    ++n;
                }
                ASSERT_LE(n, 3) << "slot at " << s.start << " mirrors nothing";
                const SgdiskPartition now = SgdiskInfo(m_image, n);
                s.start = now.first;
                s.sectors = now.last - now.first + 1;
                firstMirror = std::min(firstMirror, s.start);
            }
            // This needs a second pass: the 0xEE slot may stand before the mirrors, when the
            // lowest start is not known yet. With a first mirror at sector 2048 it would get 2047
            // sectors, 1 to 2047.
            for (DosSlot& s : want) {
                if (s.type == 0xEE) {
                    s.start = 1;
                    s.sectors = firstMirror - 1;
                }
            }
            const std::vector<DosSlot> got = FdiskDos(m_image);
            ASSERT_EQ(got.size(), want.size());
            for (size_t k = 0; k < got.size(); ++k) {
                SCOPED_TRACE("slot " + std::to_string(k));
                // Compared index by index, so a correct set of slots in another order fails too.
                EXPECT_EQ(got[k].type, want[k].type);
                EXPECT_EQ(got[k].boot, want[k].boot);
                EXPECT_EQ(got[k].start, want[k].start);
                EXPECT_EQ(got[k].sectors, want[k].sectors);
            }

            Layout<api::DRIVE_LAYOUT_INFORMATION> classic(m_mm);
            ASSERT_EQ(GetDriveLayout(&device, m_mm, m_log, &classic.p, &classic.size), 0u);
            Layout<api::DRIVE_LAYOUT_INFORMATION_EX> gpt(m_mm);
            ReadGpt(device, gpt);
            EXPECT_TRUE(fdisk::IsGptRetained(classic.p, gpt.p));
        }
    }
}

// macOS shrunk in the GPT alone (what a tool that knows only the GPT
// leaves): the next edit, of Windows through the item tree, puts the macOS
// slot at its partition's extent instead of dropping it, keeps every type
// and the Windows boot flag, and says so in the log.
TEST_F(Hybrid, MirrorOutOfStepIsResyncedByTheNextEdit) {
    const int64_t k256MiB = 256 * int64_t(kMiB);
    struct Kind {
        const char* hybrid;
        int macSlot, windowsSlot;
    };
    for (const Kind& kind : {Kind{"2:3", 1, 2}, Kind{"2:3:EE", 0, 1}}) {
        SCOPED_TRACE(kind.hybrid);
        ASSERT_TRUE(MakeBootCampImage(m_image, kind.hybrid));
        ASSERT_EQ(Shell("printf '\\200' | dd of='" + m_image + "' bs=1 seek=" +
                        std::to_string(446 + 16 * kind.windowsSlot) + " conv=notrunc status=none")
                      .status,
                  0);
        // sgdisk remakes partition 2 shorter, same GUID; the MBR it had is
        // put back as it was.
        const SgdiskPartition mac = SgdiskInfo(m_image, 2);
        // New inclusive last sector, 524288 below the old one.
        const uint64_t macLast = mac.last - uint64_t(k256MiB) / 512;
        const std::string mbr = m_dir.File("mbr");
        // Sector 0 is saved first, then partition 2 is deleted and made again at the same start
        // with its type, name and GUID, and at last sector 0 is copied back. The && chain lets a
        // failure of one step show up in the status.
        ASSERT_EQ(Shell("dd if='" + m_image + "' of='" + mbr + "' bs=512 count=1 status=none && " +
                        Tool("sgdisk") + " -d 2 -n 2:" + std::to_string(mac.first) + ":" +
                        std::to_string(macLast) + " -t 2:AF00 -c 2:'Macintosh HD' -u 2:" +
                        mac.unique + " '" + m_image + "' >/dev/null && dd if='" + mbr + "' of='" +
                        m_image + "' conv=notrunc status=none")
                      .status,
                  0);
        const std::vector<DosSlot> before = FdiskDos(m_image);
        // Confirms the starting point: the slot still ends where macOS ended before, although the
        // GPT already has it shorter.
        ASSERT_EQ(before[kind.macSlot].start + before[kind.macSlot].sectors, mac.last + 1);
        // Emptied so that the message looked for below must come from opening or editing this
        // disk, not from the previous kind.
        m_capture.text.clear();

        FileDevice device(m_image);
        api::IDeviceRWBlock* list[] = {&device};
        fdisk::IFDiskManager* manager = nullptr;
        ASSERT_EQ(CreateFDisk(list, 1, m_mm, m_log, &manager), 0u) << m_capture.text;
        fdisk::IFDiskItem* win = nullptr;
        // The walk ends on the disk's last child, which has to be partition 3.
        for (fdisk::IFDiskItem* c = manager->GetRootItem()->GetChild()->GetChild(); c != nullptr;
             c = c->GetNext()) {
            win = c;
        }
        fdisk::FDISK_ITEM info{};
        size_t returned = 0;
        ASSERT_EQ(
            win->IoCtl(fdisk::FDISK_IOCTL_GET_INFO, nullptr, 0, &info, sizeof info, &returned), 0u);
        ASSERT_EQ(info.Partition.PartitionNumber, 3u);
        // Windows itself is shrunk by 256 MiB and macOS is not part of the request, so a corrected
        // macOS slot can come only from the resync.
        fdisk::FDISK_RESIZE_MOVE request{0, uint64_t(info.Partition.PartitionLength - k256MiB)};
        fdisk::FDISK_RESIZE_MOVE answer{};
        ASSERT_EQ(win->IoCtl(fdisk::FDISK_IOCTL_RESIZE_MOVE, &request, sizeof request, &answer,
                             sizeof answer, &returned),
                  0u)
            << m_capture.text;
        manager->Release();

        ExpectClean();
        EXPECT_NE(m_capture.text.find("was out of step with GPT partition 2"), std::string::npos)
            << m_capture.text;
        const SgdiskPartition win2 = SgdiskInfo(m_image, 3);
        const std::vector<DosSlot> slots = FdiskDos(m_image);
        ASSERT_EQ(slots.size(), 3u);
        EXPECT_EQ(slots[kind.macSlot].type, 0xAFu);
        EXPECT_EQ(slots[kind.macSlot].start, mac.first);
        // The slot must follow the GPT's shorter extent; taking the old MBR as the truth would
        // give a size 524288 sectors larger.
        EXPECT_EQ(slots[kind.macSlot].sectors, macLast - mac.first + 1);
        EXPECT_FALSE(slots[kind.macSlot].boot);
        EXPECT_EQ(slots[kind.windowsSlot].type, 0x07u);
        EXPECT_EQ(slots[kind.windowsSlot].start, win2.first);
        EXPECT_EQ(slots[kind.windowsSlot].sectors, win2.last - win2.first + 1);
        EXPECT_TRUE(slots[kind.windowsSlot].boot);
        // The slot indexes 0, 1 and 2 add up to 3, so this leaves the third one: 3 - 1 - 2 = 0 for
        // "2:3" and 3 - 0 - 1 = 2 for "2:3:EE".
        const int protective = 3 - kind.macSlot - kind.windowsSlot;
        EXPECT_EQ(slots[protective].type, 0xEEu);
        EXPECT_EQ(slots[protective].start + slots[protective].sectors, mac.first);
    }
}

// A macOS shrink on a hybrid disk broken off after every write in turn:
// the engine reads the old or the new GPT, and sector 0 is the old or the
// new hybrid MBR, never a protective one or a mix.
TEST_F(Hybrid, ShrinkCutAfterEveryWriteLeavesOneHybrid) {
    const int64_t k512MiB = 512 * int64_t(kMiB);
    TempDir work;
    for (const char* hybrid : {"2:3", "2:3:EE"}) {
        SCOPED_TRACE(hybrid);
        const std::string made = work.File("made.img");
        ASSERT_TRUE(MakeBootCampImage(made, hybrid));
        const SgdiskPartition mac = SgdiskInfo(made, 2);
        const uint64_t newLast = mac.last - uint64_t(k512MiB) / 512;
        // Takes the device interface, so the same edit runs on the plain file and on the device
        // that cuts writes. It returns a result, which rules out ASSERT macros; a failed read is
        // therefore handled by testing layout.p before each use.
        auto shrink = [&](api::IDeviceRWBlock& device) {
            Layout<api::DRIVE_LAYOUT_INFORMATION_EX> layout(m_mm);
            EXPECT_EQ(GetDriveLayoutEx(&device, m_mm, m_log, &layout.p, &layout.size), 0u);
            for (uint32_t i = 0; layout.p != nullptr && i < layout->PartitionCount; ++i) {
                if (layout->PartitionEntry[i].PartitionNumber == 2) {
                    layout->PartitionEntry[i].PartitionLength -= k512MiB;
                    layout->PartitionEntry[i].RewritePartition = 1;
                }
            }
            return layout.p != nullptr ? SetDriveLayoutEx(&device, m_mm, m_log, layout.p)
                                       : api::kErrInvalid;
        };
        // One uncut run supplies the two accepted states of sector 0. They must differ, or the
        // comparisons in the loop could not tell old from new.
        const std::string oldMbr = plat::testing::Sha256Of(made, 0, 512);
        ASSERT_EQ(Shell("cp --sparse=always '" + made + "' '" + m_image + "'").status, 0);
        {
            FileDevice device(m_image);
            ASSERT_EQ(shrink(device), 0u) << m_capture.text;
        }
        const std::string newMbr = plat::testing::Sha256Of(m_image, 0, 512);
        ASSERT_NE(newMbr, oldMbr);

        bool cut = true;
        // k is the number of writes let through, from none upwards. The loop ends with the first
        // run in which nothing was cut, so each earlier break point has been tried; 64 merely
        // bounds it, and reaching that bound fails the check after the loop.
        for (int k = 0; cut && k < 64; ++k) {
            SCOPED_TRACE("writes cut from the " + std::to_string(k) + "th on");
            ASSERT_EQ(Shell("cp --sparse=always '" + made + "' '" + m_image + "'").status, 0);
            {
                FileDevice file(m_image);
                testing_dev::CutDevice device(&file);
                device.allowed = k;
                const api::Result rc = shrink(device);
                cut = device.Cut();
                // A cut must be reported as an error, and success is allowed only when all writes
                // went through.
                EXPECT_EQ(rc == 0, !cut);
            }
            // The image is opened again without the cutting device, as it would be found after the
            // break.
            FileDevice device(m_image);
            Layout<api::DRIVE_LAYOUT_INFORMATION_EX> gpt(m_mm);
            ReadGpt(device, gpt);
            // Stays 0 if partition 2 is not found, which matches neither accepted end and so fails
            // the check.
            uint64_t last = 0;
            for (uint32_t i = 0; i < gpt->PartitionCount; ++i) {
                const auto& e = gpt->PartitionEntry[i];
                if (e.PartitionNumber == 2) {
                    last = uint64_t(e.StartingOffset + e.PartitionLength) / 512 - 1;
                }
            }
            EXPECT_TRUE(last == mac.last || last == newLast) << last;
            const std::string mbr = plat::testing::Sha256Of(m_image, 0, 512);
            EXPECT_TRUE(mbr == oldMbr || mbr == newMbr);
            // The MBR goes last: a new MBR means the new GPT is in place.
            if (mbr == newMbr) {
                EXPECT_EQ(last, newLast);
            }
            Layout<api::DRIVE_LAYOUT_INFORMATION> classic(m_mm);
            ASSERT_EQ(GetDriveLayout(&device, m_mm, m_log, &classic.p, &classic.size), 0u);
            // This has to hold for the state between the two writes as well, when the new GPT
            // stands beside the old MBR and the macOS slot is still too long.
            EXPECT_TRUE(fdisk::IsGptRetained(classic.p, gpt.p));
        }
        EXPECT_FALSE(cut) << "the shrink never completed";
    }
}

// Retaining a plain GPT disk, then undoing it.
TEST_F(Hybrid, RetainAndUnretainAPlainGptDisk) {
    ASSERT_TRUE(MakeImage(m_image, 2 * kGiB));
    // A 0 for start or end leaves the choice to sgdisk, so partition 3 takes the rest of the disk.
    // No hybrid option is given, so the disk starts out as plain GPT.
    ASSERT_EQ(Shell(Tool("sgdisk") +
                    " -n 1:2048:+200M -t 1:EF00 -n 2:0:+1200M -t 2:AF00 -n 3:0:0 -t 3:0700 '" +
                    m_image + "'")
                  .status,
              0);
    FileDevice device(m_image);
    Layout<api::DRIVE_LAYOUT_INFORMATION_EX> layout(m_mm);
    ReadGpt(device, layout);
    fdisk::RETAIN_DISK retain{};
    // The order matters: EFI system partition first, then macOS, then Windows.
    for (int k = 0; k < 3; ++k) {
        retain.PartitionId[k] = layout->PartitionEntry[k].Gpt.PartitionId;
    }
    EXPECT_TRUE(fdisk::CanGptBeRetained(m_mm, layout.p, &retain));
    fdisk::RETAIN_DISK twice = retain;
    // Naming macOS in two places must be refused.
    twice.PartitionId[2] = twice.PartitionId[1];
    EXPECT_FALSE(fdisk::CanGptBeRetained(m_mm, layout.p, &twice));
    fdisk::RETAIN_DISK noSystem = retain;
    noSystem.PartitionId[0] = retain.PartitionId[1];
    EXPECT_FALSE(fdisk::CanGptBeRetained(m_mm, layout.p, &noSystem));

    ASSERT_EQ(fdisk::RetainGptDisk(&device, m_mm, m_log, nullptr, layout.p, &retain), 0u);
    std::vector<DosSlot> slots = FdiskDos(m_image);
    ASSERT_EQ(slots.size(), 3u);
    EXPECT_EQ(slots[0].type, 0xEEu);
    // The EFI partition is part of the request but gets no slot; the 0xEE slot runs up to the
    // start of macOS and covers it. The layout read before the call still serves as reference, as
    // the partitions themselves do not move.
    EXPECT_EQ(slots[0].start + slots[0].sectors,
              uint64_t(layout->PartitionEntry[1].StartingOffset) / 512);
    EXPECT_EQ(slots[1].type, 0xAFu);
    EXPECT_EQ(slots[2].type, 0x07u);
    EXPECT_EQ(slots[2].start, uint64_t(layout->PartitionEntry[2].StartingOffset) / 512);
    ExpectClean();

    ASSERT_EQ(fdisk::UnretainGptDisk(&device, m_mm, m_log, nullptr, layout.p), 0u);
    slots = FdiskDos(m_image);
    ASSERT_EQ(slots.size(), 1u);
    EXPECT_EQ(slots[0].type, 0xEEu);
    ExpectClean();
    // The disk is already plain again, so a second undo is an error rather than a silent success.
    EXPECT_EQ(fdisk::UnretainGptDisk(&device, m_mm, m_log, nullptr, layout.p), api::kErrInvalid);
}

// An MBR slot holds 32-bit sector numbers: a partition reaching beyond
// 2 TiB is not mirrored rather than mirrored truncated.
TEST_F(Hybrid, PartitionBeyondTwoTebibytesIsNotMirrored) {
    // 3 TiB, since 2^32 sectors of 512 bytes make 2 TiB. Partition 3 starts at about 1.2 TiB,
    // below that limit, and runs to the end of the disk, so it is its end that rules it out.
    ASSERT_TRUE(MakeImage(m_image, 3 * (kGiB << 10)));
    ASSERT_EQ(Shell(Tool("sgdisk") +
                    " -n 1:2048:+200M -t 1:EF00 -n 2:0:+1T -t 2:AF00 -n 3:0:0 -t 3:0700 '" +
                    m_image + "'")
                  .status,
              0);
    FileDevice device(m_image);
    Layout<api::DRIVE_LAYOUT_INFORMATION_EX> layout(m_mm);
    ReadGpt(device, layout);
    fdisk::RETAIN_DISK retain{};
    for (int k = 0; k < 3; ++k) {
        retain.PartitionId[k] = layout->PartitionEntry[k].Gpt.PartitionId;
    }
    // Leaving out one partition is not a failure as long as another can be mirrored; the log tells
    // about the one dropped.
    ASSERT_EQ(fdisk::RetainGptDisk(&device, m_mm, m_log, nullptr, layout.p, &retain), 0u);
    std::vector<DosSlot> slots = FdiskDos(m_image);
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(slots[0].type, 0xEEu);
    EXPECT_EQ(slots[1].type, 0xAFu);
    EXPECT_NE(m_capture.text.find("is not mirrored"), std::string::npos);
    ExpectClean();

    // With nothing left to mirror the request is refused and the MBR stays.
    fdisk::RETAIN_DISK onlyFar{};
    // The EFI partition and the far one remain. The former gets no mirror in this order and the
    // latter cannot have one.
    onlyFar.PartitionId[0] = retain.PartitionId[0];
    onlyFar.PartitionId[1] = retain.PartitionId[2];
    // The hash is taken over the image after the successful call, so it shows that the refusal
    // comes before a write and leaves the hybrid MBR made above.
    const std::string hash = ImageSha256(m_image);
    EXPECT_EQ(fdisk::RetainGptDisk(&device, m_mm, m_log, nullptr, layout.p, &onlyFar),
              api::kErrInvalid);
    EXPECT_EQ(ImageSha256(m_image), hash);
}

}  // namespace
}  // namespace fdisk_test
