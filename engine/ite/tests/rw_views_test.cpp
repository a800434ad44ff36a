/*
 * Drives the thin device views that shift, split, join, limit or write-protect another device, and
 * the view that shows a file of a mounted volume as a device. Requests go in through a view, and
 * the outcome is checked on the other side: in the bytes of a memory device, in a real file read
 * through its descriptor, or in a separately kept model. Refused requests matter as much as served
 * ones, so call counters and file hashes show that nothing reached the device below. The random
 * requests come from fixed seeds. The views borrow the devices they are given, so in these tests
 * the devices are declared first and outlive them.
 */
#include "ite/rw_views.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/time_manager.h"
#include "enginetest/engine_services.h"
#include "enginetest/mem_device.h"
#include "file_device.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/facade/fs_types.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/unixfs/testfs/toy_fs.h"

namespace {

using ite_test::FileDevice;
using testing_dev::MemDevice;
using testing_services::EngineServices;

constexpr uint64_t kSector = 512;
constexpr uint64_t kFileBytes = 64ull << 20;

// Deterministic for a given seed. The last word is cut to what is left: 307,323 bytes end with 3
// bytes of a word.
std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    std::mt19937_64 gen(seed);
    for (size_t i = 0; i < n; i += 8) {
        uint64_t word = gen();
        std::memcpy(v.data() + i, &word, std::min<size_t>(8, n - i));
    }
    return v;
}

// A 64 MiB file of seeded random bytes.
class RandomFile : public ::testing::Test {
protected:
    void SetUp() override {
        m_path = m_dir / "disk.img";
        m_original = RandomBytes(kFileBytes, 2024);
        ASSERT_TRUE(
            plat::testing::WriteFile(m_path, std::string(m_original.begin(), m_original.end())));
        m_file = std::make_unique<FileDevice>(m_path);
        ASSERT_TRUE(m_file->ok());
        ASSERT_EQ(m_file->GetNumberOfBytes(), kFileBytes);
    }
    // Writes through the descriptor and not through the device, so the views and the device's own
    // bookkeeping play no part in it.
    void Restore() {
        ASSERT_EQ(::pwrite(m_file->fd, m_original.data(), m_original.size(), 0),
                  static_cast<ssize_t>(m_original.size()));
    }
    // Reads past the views as well, which makes it an independent witness of what they wrote.
    std::vector<uint8_t> FileBytes() {
        std::vector<uint8_t> out(kFileBytes);
        EXPECT_EQ(::pread(m_file->fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
        return out;
    }

    plat::testing::TempDir m_dir;
    std::string m_path;
    // The content as first written. Tests compare with it and Restore puts it back, so it must not
    // be changed.
    std::vector<uint8_t> m_original;
    std::unique_ptr<FileDevice> m_file;
};

// A volume of V sectors at sector B of the file moves by k sectors; the move
// is interrupted at sector e of the volume. The half-moved file must equal
// the model, and the split view of (k, e) must read the volume as it was,
// at any offset and length; once the move is whole, the shift view does.
TEST_F(RandomFile, ShiftAndSplitViewsMatchAHalfMovedModel) {
    std::mt19937_64 gen(77);
    const uint64_t fileSectors = kFileBytes / kSector;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Restore();
        // Between 1 and 65536 sectors, at most half the file, so there is room to shift.
        const uint64_t volume = 1 + gen() % (fileSectors / 2);
        const uint64_t room = fileSectors - volume;
        const uint64_t base = gen() % (room + 1);
        // Any shift that keeps the new place inside the file, either way.
        const int64_t shift = static_cast<int64_t>(gen() % (room + 1)) - static_cast<int64_t>(base);
        // The first two rounds force the ends of the range, where one side of the split is empty.
        const uint64_t split = round == 0 ? 0 : round == 1 ? volume : gen() % (volume + 1);
        const std::vector<uint8_t> vol(m_original.begin() + base * kSector,
                                       m_original.begin() + (base + volume) * kSector);

        // The model: the moved part at its new place, the rest where it was.
        std::vector<uint8_t> model = m_original;
        // An upward move has to start at the volume's end, so its moved part is [split, volume); a
        // downward one starts at the front and has moved [0, split). With a volume of 100 sectors,
        // shift +10 and split 70, sectors 70 to 99 already lie at 80 to 109 and 0 to 69 are still
        // in place.
        const bool upward = shift > 0;
        const uint64_t movedFirst = upward ? split : 0;
        const uint64_t movedEnd = upward ? volume : split;
        // Copied from `vol` and not from within `model`, since the old and the new place may
        // overlap.
        std::memcpy(model.data() + (base + shift + movedFirst) * kSector,
                    vol.data() + movedFirst * kSector, (movedEnd - movedFirst) * kSector);

        // The move itself, through a shift view, in pieces of random size in
        // the order that never overwrites what is still to be read.
        ite::CShiftRWBlock at(m_file.get(), static_cast<int64_t>(base));
        ite::CShiftRWBlock moved(&at, shift);
        uint64_t done = 0;
        const uint64_t total = movedEnd - movedFirst;
        while (done < total) {
            const uint64_t n = std::min<uint64_t>(total - done, 1 + gen() % 4096);
            // Upward, pieces are taken from the end towards the front: with movedEnd 100, nothing
            // done and n = 30, the first piece starts at 70. Downward they run from the front.
            const uint64_t first = upward ? movedEnd - done - n : movedFirst + done;
            ASSERT_EQ(
                moved.WriteBytes(first * kSector, vol.data() + first * kSector, n * kSector, 0),
                api::kOk);
            done += n;
        }
        // Compared inside ASSERT_TRUE so that a mismatch does not make gtest print two vectors of
        // 64 MiB.
        ASSERT_TRUE(FileBytes() == model) << "the half-moved file is the model";

        // Stands on `at`, so its offsets, like `split`, count from the volume's old start.
        ite::CSplitRWBlock half(&at, nullptr, shift, split);
        EXPECT_TRUE(half.IsReadOnly());
        for (int i = 0; i < 40; ++i) {
            uint64_t offset = gen() % (volume * kSector);
            uint64_t length = 1 + gen() % std::min<uint64_t>(volume * kSector - offset, 3 << 20);
            if (i % 4 == 0 && split > 0 && split < volume) {
                // Requests that end at, start at or straddle the split.
                const uint64_t s = split * kSector;
                // Starts up to 9000 bytes before the split. Every eighth request then ends exactly
                // on it; the other forced ones run 700 bytes past it, or to the volume's end. With
                // the split at byte 35840 and an offset of 35000, the lengths are 840 and 1540.
                offset = s - std::min<uint64_t>(s, 1 + gen() % 9000);
                length =
                    i % 8 == 0 ? s - offset : std::min(volume * kSector - offset, s - offset + 700);
            }
            // The 0xEE fill makes bytes that a two-part read failed to deliver stand out.
            std::vector<uint8_t> got(length, 0xEE);
            ASSERT_EQ(half.ReadBytes(offset, got.data(), length, 0), api::kOk)
                << offset << "+" << length;
            ASSERT_EQ(std::memcmp(got.data(), vol.data() + offset, length), 0)
                << "split view at " << offset << "+" << length << " shift " << shift << " split "
                << split;
        }
        uint8_t byte = 0;
        EXPECT_EQ(half.WriteBytes(0, &byte, 1, 0), api::kErrNotSupported);

        // An upward move is whole when the split has come down to 0, a downward one when it has
        // reached the volume's end. The first two rounds hit this when their shift has the
        // matching direction.
        if (split == (upward ? 0 : volume)) {
            // The move is whole: the shift view reads the volume.
            for (int i = 0; i < 20; ++i) {
                const uint64_t offset = gen() % (volume * kSector);
                const uint64_t length = 1 + gen() % (volume * kSector - offset);
                std::vector<uint8_t> got(length);
                ASSERT_EQ(moved.ReadBytes(offset, got.data(), length, 0), api::kOk);
                ASSERT_EQ(std::memcmp(got.data(), vol.data() + offset, length), 0);
            }
        }
    }
}

TEST(ShiftView, CountsDeviceSectorsAndNeverReachesPastTheDevice) {
    MemDevice dev(64 * 256, 256);
    for (size_t i = 0; i < dev.bytes.size(); ++i) {
        // Each byte holds the number of its 256-byte sector, so a single byte read tells which
        // sector it came from.
        dev.bytes[i] = static_cast<uint8_t>(i / 256);
    }
    // A shift of 3 is 3 * 256 = 768 bytes, although the view reports sectors of 512 bytes.
    ite::CShiftRWBlock up(&dev, 3);
    EXPECT_EQ(up.GetSectorSize(), 512u) << "at least 512-byte sectors";
    EXPECT_EQ(up.GetNumberOfBytes(), dev.bytes.size());
    EXPECT_EQ(up.ShiftBytes(), 3 * 256) << "the shift counts the device's sectors";
    uint8_t b = 0;
    ASSERT_EQ(up.ReadBytes(0, &b, 1, 0), api::kOk);
    EXPECT_EQ(b, 3);

    // -2 sectors are -512 bytes, so offset 511 lands at -1 and is refused, while 512 is the first
    // offset that reaches the device.
    ite::CShiftRWBlock down(&dev, -2);
    EXPECT_NE(down.ReadBytes(0, &b, 1, 0), api::kOk) << "before the device's start";
    EXPECT_NE(down.WriteBytes(511, &b, 1, 0), api::kOk);
    ASSERT_EQ(down.ReadBytes(512, &b, 1, 0), api::kOk);
    EXPECT_EQ(b, 0);
    // Offsets are signed between views: -10 is 10 bytes before the view.
    ASSERT_EQ(up.ReadBytes(std::numeric_limits<uint64_t>::max() - 9, &b, 1, 0), api::kOk);
    EXPECT_EQ(b, 2);
    // Adding 768 bytes to this offset would pass the largest int64_t, so the request must be
    // refused before the sum is used.
    EXPECT_EQ(up.ReadBytes(std::numeric_limits<int64_t>::max() - 10, &b, 1, 0), api::kErrInvalid)
        << "no signed overflow";
    // The number of sectors fits into an int64_t, but times 256 bytes it does not.
    ite::CShiftRWBlock huge(&dev, std::numeric_limits<int64_t>::max() / 2);
    EXPECT_EQ(huge.ReadBytes(0, &b, 1, 0), api::kErrInvalid) << "a shift too large for bytes";
    EXPECT_EQ(huge.WriteBytes(0, &b, 1, 0), api::kErrInvalid);
    // Sector 0 was filled with zeros, so this shows that the refused writes did not land there.
    EXPECT_TRUE(
        std::all_of(dev.bytes.begin(), dev.bytes.begin() + 256, [](uint8_t v) { return v == 0; }));
    // The view is on the stack, so Destroy must free neither the view itself nor the device below
    // it.
    huge.Destroy();
    EXPECT_EQ(dev.destroys, 0) << "a view owns nothing";

    // A view over no device refuses requests instead of following the null pointer.
    ite::CShiftRWBlock none(nullptr, 1);
    EXPECT_EQ(none.ReadBytes(0, &b, 1, 0), api::kErrInvalid);
}

// A window: a shift view with a size is a volume of its own inside the
// device; nothing of the device outside it can be read, written or trimmed
// through it.
TEST(ShiftView, AWindowRefusesWhatReachesPastItsSize) {
    // Records trims instead of carrying them out, which lets the test see the offsets the window
    // passes down. Reads and writes go on to `dev`.
    struct Trims final : api::CRWBlockA {
        explicit Trims(api::IDeviceRWBlock* inner) : api::CRWBlockA(inner) {}
        api::Result DiscardRange(const uint64_t& offset, const uint64_t& length) override {
            at.push_back({offset, length});
            return api::kOk;
        }
        void Destroy() override {}
        std::vector<std::pair<uint64_t, uint64_t>> at;
    };
    MemDevice dev(64 * 512, 512);
    Trims trims(&dev);
    // The shift is in sectors but the size in bytes: the window covers device sectors 8 to 23.
    ite::CShiftRWBlock window(&trims, 8, 16 * 512);
    EXPECT_EQ(window.GetNumberOfBytes(), 16u * 512);
    std::vector<uint8_t> buf(512, 0xA5);
    std::vector<uint8_t> got(512);
    struct Case {
        uint64_t offset;
        size_t length;
        bool fits;
    };
    // The third case ends one byte past the window. An empty request exactly at its end still
    // fits. In the last case offset + length wraps to 0, so a check on the plain sum would let it
    // through; here a size is set, and the offset is not taken as -10 bytes as it is in a view
    // without one.
    for (const Case& c :
         {Case{0, 512, true}, Case{15 * 512, 512, true}, Case{15 * 512 + 1, 512, false},
          Case{16 * 512, 1, false}, Case{16 * 512, 0, true},
          Case{std::numeric_limits<uint64_t>::max() - 9, 10, false}}) {
        SCOPED_TRACE(c.offset);
        const api::Result want = c.fits ? api::kOk : api::kErrInvalid;
        EXPECT_EQ(window.ReadBytes(c.offset, got.data(), c.length, 0), want);
        EXPECT_EQ(window.WriteBytes(c.offset, buf.data(), c.length, 0), want);
        EXPECT_EQ(window.DiscardRange(c.offset, c.length), want);
    }
    // What the window wrote lies inside sectors 8..23 of the device only.
    for (size_t i = 0; i < dev.bytes.size(); ++i) {
        const bool inside = i >= 8 * 512 && i < 24 * 512;
        if (!inside) {
            ASSERT_EQ(dev.bytes[i], 0) << i;
        }
    }
    // The first and the last byte of the window, written by the first two cases, show that it is
    // reachable up to both edges.
    EXPECT_EQ(dev.bytes[8 * 512], 0xA5);
    EXPECT_EQ(dev.bytes[24 * 512 - 1], 0xA5);
    // Trims are shifted like reads and writes.
    ASSERT_FALSE(trims.at.empty());
    // The first two cases were trims at window sectors 0 and 15, so they arrive at device sectors
    // 8 and 23.
    EXPECT_EQ(trims.at[0].first, 8u * 512);
    EXPECT_EQ(trims.at[1].first, 23u * 512);

    // Without a size the view still reports the device's.
    ite::CShiftRWBlock open(&dev, 8);
    EXPECT_EQ(open.GetNumberOfBytes(), dev.bytes.size());
}

// The shift is 8 sectors and the split is at sector 16. The buffer is exactly 16 sectors long, so
// a read from 0 stops at the split and must not cause an empty second read; from byte 512 it
// covers 15 sectors before the split and one after.
TEST(SplitView, ARequestEndingAtTheSplitIsOneRead) {
    MemDevice dev(1 << 20, 512);
    ite::CSplitRWBlock view(&dev, nullptr, 8, 16);
    std::vector<uint8_t> buf(16 * 512);
    ASSERT_EQ(view.ReadBytes(0, buf.data(), buf.size(), 0), api::kOk);
    EXPECT_EQ(dev.reads, 1);
    ASSERT_EQ(view.ReadBytes(512, buf.data(), buf.size(), 0), api::kOk);
    // One read from the first request plus two from this one.
    EXPECT_EQ(dev.reads, 3) << "a request over the split is two reads";
    dev.failReads = true;
    EXPECT_EQ(view.ReadBytes(512, buf.data(), buf.size(), 0), api::kErrRead);
    // Controls and trims are refused by the view itself, and the discard counter shows that none
    // came through.
    EXPECT_EQ(view.IoControl(api::RWIOCTL_SET_DRIVE_LAYOUT_EX, nullptr, 0, nullptr, 0, nullptr),
              api::kErrNotSupported);
    EXPECT_EQ(view.DiscardRange(0, 512), api::kErrNotSupported);
    EXPECT_EQ(dev.discards, 0);
}

TEST(JoinedView, ReadsAndWritesBothSidesAndHonoursReadOnly) {
    MemDevice first(1 << 16, 512);
    MemDevice second(1 << 17, 512);
    std::fill(first.bytes.begin(), first.bytes.end(), 0x11);
    std::fill(second.bytes.begin(), second.bytes.end(), 0x22);
    // In bytes, unlike the sector count the split view takes.
    const uint64_t split = 4096;
    ite::CCombRWBlock view(&first, &second, split, false, nullptr);
    // The joined view takes its size from the second device. That fits the way offsets are passed
    // on: neither side is rebased, so byte x of the view is byte x of the first device below the
    // split and byte x of the second from there on.
    EXPECT_EQ(view.GetNumberOfBytes(), second.bytes.size());
    EXPECT_FALSE(view.IsReadOnly());
    std::vector<uint8_t> buf(2048);
    ASSERT_EQ(view.ReadBytes(split - 1024, buf.data(), buf.size(), 0), api::kOk);
    // The read starts 1024 bytes before the split, so index 1023 is the last byte of the first
    // side and 1024 the first of the second.
    EXPECT_EQ(buf[1023], 0x11);
    EXPECT_EQ(buf[1024], 0x22);
    std::vector<uint8_t> data(2048, 0x5A);
    ASSERT_EQ(view.WriteBytes(split - 512, data.data(), data.size(), 0), api::kOk);
    // The 2048 bytes are cut at the split: 512 go to the first device and 1536 to the second,
    // ending at split + 1535. The two checks for old values show that neither side was written
    // beyond its part.
    EXPECT_EQ(first.bytes[split - 512], 0x5A);
    EXPECT_EQ(first.bytes[split], 0x11) << "the first side ends at the split";
    EXPECT_EQ(second.bytes[split - 1], 0x22);
    EXPECT_EQ(second.bytes[split + 1535], 0x5A);

    ite::CCombRWBlock ro(&first, &second, split, true, nullptr);
    EXPECT_TRUE(ro.IsReadOnly());
    // Taken before the refused write, so the comparison covers both devices.
    const int writes = first.writes + second.writes;
    EXPECT_EQ(ro.WriteBytes(0, data.data(), data.size(), 0), api::kErrNotSupported);
    EXPECT_EQ(first.writes + second.writes, writes);
    ASSERT_EQ(ro.ReadBytes(split - 1024, buf.data(), buf.size(), 0), api::kOk);
    // Byte 0 lies at split - 1024, before the earlier write began at split - 512. Byte 2047 lies
    // at split + 1023, inside the part written to the second device.
    EXPECT_EQ(buf[0], 0x11);
    EXPECT_EQ(buf[2047], 0x5A);

    EngineServices env(false);
    api::ILog* log = env.log;
    ite::CCombRWBlock logged(&first, &second, split, false, log);
    // Only the second side fails. The logged offset and size are those of the part that failed,
    // 0x1000 and 512 bytes, and not of the whole request, which began at split - 512.
    second.failReads = true;
    EXPECT_EQ(logged.ReadBytes(split - 512, buf.data(), 1024, 0), api::kErrRead);
    EXPECT_TRUE(env.Logged("ReadBytess Offset=0x1000 Bytes=0x200")) << env.Lines();
}

// The read-only and the sized views over the file: refused requests leave
// it as it was, byte for byte.
TEST_F(RandomFile, ReadOnlyAndSizedViewsRefuseWithTheFileUnchanged) {
    const std::string before = plat::testing::Sha256Of(m_path);
    ASSERT_FALSE(before.empty());
    std::vector<uint8_t> data(4096, 0xA5);

    ite::CRoRWBlock ro(m_file.get());
    EXPECT_TRUE(ro.IsReadOnly());
    EXPECT_EQ(ro.WriteBytes(0, data.data(), data.size(), 0), api::kErrReadOnly);
    // A zeroing write comes without a buffer; it has to be refused as read-only all the same.
    EXPECT_EQ(ro.WriteBytes(kFileBytes - 512, nullptr, 512, api::kRwZero), api::kErrReadOnly);
    EXPECT_EQ(ro.DiscardRange(0, kFileBytes), api::kErrReadOnly);
    EXPECT_EQ(ro.IoControl(api::RWIOCTL_SET_DRIVE_LAYOUT_EX, data.data(), 512, nullptr, 0, nullptr),
              api::kErrNotSupported);
    std::vector<uint8_t> got(8192);
    ASSERT_EQ(ro.ReadBytes(1 << 20, got.data(), got.size(), 0), api::kOk);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), m_original.begin() + (1 << 20)));
    // Half of this request lies beyond the end of the file, so a read-only view still fails reads
    // the device cannot serve.
    EXPECT_NE(ro.ReadBytes(kFileBytes - 512, got.data(), 1024, 0), api::kOk);
    // A control that only asks for information is let through, unlike the one that sets a layout
    // above.
    EXPECT_EQ(ro.IoControl(api::RWIOCTL_GET_DISK_INFO, nullptr, 0, got.data(), 160, nullptr),
              api::kOk);

    const uint64_t sectors = 1000;
    ite::CSizedRWBlock sized(m_file.get(), sectors);
    EXPECT_EQ(sized.GetNumberOfBytes(), sectors * kSector);
    struct Case {
        uint64_t offset;
        uint64_t length;
    };
    // In turn: starting at the end, straddling it, one byte over it, an offset whose sum with the
    // length wraps to 411, and a place that exists in the file but not in the view. The last one
    // shows that the view applies its own size and not the file's.
    const Case outside[] = {{sectors * kSector, 512},
                            {sectors * kSector - 512, 1024},
                            {sectors * kSector - 1, 2},
                            {std::numeric_limits<uint64_t>::max() - 100, 512},
                            {kFileBytes - 512, 512}};
    for (const Case& c : outside) {
        std::vector<uint8_t> buf(c.length, 0x77);
        EXPECT_EQ(sized.ReadBytes(c.offset, buf.data(), buf.size(), 0), api::kErrInvalid)
            << c.offset;
        EXPECT_EQ(sized.WriteBytes(c.offset, buf.data(), buf.size(), 0), api::kErrInvalid)
            << c.offset;
        EXPECT_EQ(sized.DiscardRange(c.offset, c.length), api::kErrInvalid);
    }
    // Has to come before the permitted write below, which reaches the file and raises the count.
    EXPECT_EQ(m_file->writeCalls, 0u);
    EXPECT_TRUE(m_file->discards.empty());
    EXPECT_EQ(plat::testing::Sha256Of(m_path), before) << "nothing reached the file";

    // Inside its size the sized view reads and writes the file.
    ASSERT_EQ(sized.ReadBytes(sectors * kSector - 512, got.data(), 512, 0), api::kOk);
    EXPECT_TRUE(
        std::equal(got.begin(), got.begin() + 512, m_original.begin() + sectors * kSector - 512));
    // The last sector inside the view. It changes random bytes to 0xA5, so the file's hash must
    // now differ.
    ASSERT_EQ(sized.WriteBytes(sectors * kSector - 512, data.data(), 512, 0), api::kOk);
    EXPECT_NE(plat::testing::Sha256Of(m_path), before);
}

// A writing-through read-only view only tells the driver above it that the
// device is read-only (over an overlay); it forwards what it is given.
TEST(ReadOnlyView, PassingWritesForwardsThem) {
    MemDevice dev(8192, 512);
    // With passWrites set only the answer of IsReadOnly is left; the same view without it refuses
    // writes with kErrReadOnly.
    ite::CRoRWBlock lying(&dev, /*passWrites=*/true);
    EXPECT_TRUE(lying.IsReadOnly());
    std::vector<uint8_t> data(512, 0x3C);
    ASSERT_EQ(lying.WriteBytes(512, data.data(), 512, 0), api::kOk);
    EXPECT_EQ(dev.bytes[512], 0x3C);
}

TEST(FileView, WithoutVolumeOrFileIsReadOnlyAndEmpty) {
    // With neither a volume nor a file there is nothing to ask, so the view answers from fixed
    // values and fails requests without touching a pointer.
    ite::CVozdFileRWBlock view(nullptr, nullptr);
    EXPECT_TRUE(view.IsReadOnly());
    EXPECT_EQ(view.GetNumberOfBytes(), 0u);
    EXPECT_EQ(view.GetSectorSize(), 512u);
    uint8_t b = 0;
    EXPECT_EQ(view.ReadBytes(0, &b, 1, 0), api::kErrInvalid);
    EXPECT_EQ(view.WriteBytes(0, &b, 1, 0), api::kErrInvalid);
    EXPECT_EQ(view.Flush(0), api::kErrInvalid);
    EXPECT_EQ(view.IoControl(513, nullptr, 0, nullptr, 0, nullptr), api::kErrNotSupported);
}

}  // namespace

namespace {

// A file of a mounted volume (the Unix-like framework's test file system)
// seen as a device; its image is read back by the test file system's own
// reader.
TEST(FileView, ReadsAndWritesAFileOfAMountedVolume) {
    MemDevice disk(4 << 20, 512);
    ASSERT_EQ(toy_fs::Format(&disk), api::kOk);
    // The factory table outlives the test, so the earlier entry is kept and put back at the end.
    const VOZD::FsFactory previous = VOZD::SetFsFactory(toy_fs::kToyType, &toy_fs::CreateToyFs);
    EngineServices env(false);
    api::ITime* time = nullptr;
    ASSERT_EQ(core::TimeManager::Create(&time), api::kOk);
    env.registry->SaveInterface(api::kSvcTime, time);
    // 307,323 bytes, which is 600 sectors and 123 bytes, so the file does not end on a sector
    // boundary.
    const std::vector<uint8_t> content = RandomBytes(300 * 1024 + 123, 5);
    std::vector<uint8_t> model = content;
    {
        // The volume lives in this inner scope, so it is gone before the clock it may use is
        // destroyed and before the raw disk image is judged.
        VOZD::CVOZD volume(env.mm, env.registry);
        api::IDeviceRWBlock* devices[1] = {&disk};
        uint64_t type = 0, status = 0;
        api::Result r = volume.Init(devices, 1, toy_fs::kToyType, &type, 0, &status);
        VOZD::VOZDFileHandle* handle = nullptr;
        if (r == api::kOk) {
            r = volume.Open(&handle, VOZD::kNameUtf8, "/data.bin", 1);
        }
        // EXPECT and not ASSERT, so a failed mount or open still goes on to the clean-up below.
        EXPECT_EQ(r, api::kOk);
        if (r == api::kOk) {
            size_t done = 0;
            ASSERT_EQ(volume.Write(&done, content.data(), content.size(), handle), api::kOk);
            ASSERT_EQ(done, content.size());
            ite::CVozdFileRWBlock view(&volume, handle);
            EXPECT_FALSE(view.IsReadOnly());
            // The exact length of the file, not rounded up to whole sectors.
            EXPECT_EQ(view.GetNumberOfBytes(), content.size());
            std::mt19937 gen(9);
            for (int i = 0; i < 20; ++i) {
                const size_t offset = gen() % content.size();
                const size_t length = 1 + gen() % (content.size() - offset);
                std::vector<uint8_t> got(length);
                ASSERT_EQ(view.ReadBytes(offset, got.data(), length, 0), api::kOk);
                ASSERT_EQ(std::memcmp(got.data(), content.data() + offset, length), 0) << offset;
            }
            std::vector<uint8_t> past(1024);
            // Only 100 of the 1024 bytes exist. The device interface has no way here to report a
            // partial count, so the short read has to be an error.
            EXPECT_EQ(view.ReadBytes(content.size() - 100, past.data(), past.size(), 0),
                      api::kErrRead)
                << "a short read";
            const std::vector<uint8_t> patch = RandomBytes(5000, 6);
            // Overwrites bytes 70000 to 74999, well inside the file and not aligned to sectors, so
            // the file keeps its length and the model can be patched in place.
            ASSERT_EQ(view.WriteBytes(70000, patch.data(), patch.size(), 0), api::kOk);
            std::copy(patch.begin(), patch.end(), model.begin() + 70000);
            EXPECT_EQ(view.Flush(0), api::kOk);
            EXPECT_EQ(volume.Close(handle), api::kOk);
        }
        volume.Dtor();
    }
    env.registry->SaveInterface(api::kSvcTime, nullptr);
    time->Destroy();
    VOZD::SetFsFactory(toy_fs::kToyType, previous);

    // Built from the raw bytes of the disk after the unmount, so it can only see what really
    // reached the device.
    toy_fs::Image image(disk.bytes);
    EXPECT_EQ(toy_fs::Check(image), "");
    uint32_t inode = 0;
    for (const toy_fs::DirEntry& e : image.Entries(1)) {
        // Names are compared by their stored length, and entries with inode 0 are passed over.
        // That leaves 0 free to mean "not found" in the check after the loop.
        if (e.inode != 0 && std::string(e.name, e.nameLength) == "data.bin") {
            inode = e.inode;
        }
    }
    ASSERT_NE(inode, 0u);
    EXPECT_TRUE(image.Data(inode) == std::string(model.begin(), model.end()))
        << "the image holds what the view wrote";
}

}  // namespace
