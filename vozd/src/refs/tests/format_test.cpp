// The ReFS 1.x formatter: its parameters and minimum size, the requests it
// refuses without writing, the places and fields of what it writes for
// several sizes and sector sizes (read back from the raw image, by the page
// walker, by blkid and file, and by the engine), and a format cut at any
// write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "enginetest/cut_device.h"
#include "platform/testing/sha256.h"
#include "platform/testing/tools.h"
#include "vozd/src/fs_helpers.h"
#include "vozd/src/fs_records.h"
#include "vozd/src/refs/refs.h"
#include "vozd/src/refs/refs1_alloc.h"
#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_format.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_stream.h"
#include "vozd/src/refs/refs1_trctx.h"
#include "vozd/src/refs/refs_boot.h"
#include "vozd/src/refs/tests/refs1_fs_kit.h"
#include "vozd/src/refs/tests/volume_driver.h"
#include "vozd/src/upcase.h"

namespace {

using namespace VOZD;
using plat::testing::Quote;
using plat::testing::RunShellStdout;
using plat::testing::SparseSha256Of;
using plat::testing::TempDir;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

// Reads little-endian whatever the host's order: bytes 34 12 give 0x1234. Nothing checks the
// bounds, so the caller must make sure that at + 1 lies inside b.
uint16_t U16(const std::vector<uint8_t>& b, size_t at) {
    return uint16_t(b[at] | (b[at + 1] << 8));
}
// The high half is widened to 32 bits before the shift; a plain uint16_t would be promoted to int,
// and a value of 0x8000 or more would not fit after it.
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(U16(b, at)) | (uint32_t(U16(b, at + 2)) << 16);
}
uint64_t U64(const std::vector<uint8_t>& b, size_t at) {
    return uint64_t(U32(b, at)) | (uint64_t(U32(b, at + 4)) << 32);
}

// The boot-sector checksum written out on its own: rotate right, add the
// byte, over bytes 3 to 511 but the checksum's own two.
uint16_t BootSum(const std::vector<uint8_t>& b) {
    uint16_t sum = 0;
    for (size_t i = 3; i < 512; ++i) {
        if (i != 22 && i != 23) {
            // The operands are promoted to int, so the cast is what drops the bits above the
            // sixteenth. With a sum of 0x0003 and a byte of 0x10, the rotation gives 0x18001, the
            // addition 0x18011, and 0x8011 is kept.
            sum = uint16_t(((sum >> 1) | (sum << 15)) + b[i]);
        }
    }
    return sum;
}

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& l : lines) {
        if (l.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) {
        out += l + "\n";
    }
    return out;
}

// Formats through FormatReFs with the given sizes and options.
struct FormatRun {
    api::Result result = api::kOk;
    std::vector<std::string> messages;
};
// Makes the image at path with the given size and formats it under a fixed clock. An empty label
// is passed as a null pointer with length 0. The device is gone on return, so the tests can then
// read the image file directly.
FormatRun Format(const std::string& path, uint64_t bytes, uint32_t sector, uint32_t cluster,
                 const OptFormat* options, const std::u16string& label = {}) {
    refs1_test::EngineServices svc;
    testing_vol::FixedTime clock;
    testing_dev::MessageSink sink;
    testing_dev::FileDevice::Options o;
    o.sector = sector;
    o.size = bytes;
    o.create = true;
    testing_dev::FileDevice device(path, o);
    FormatRun run;
    run.result = FormatReFs(svc.mm, &device, svc.strings, &clock, &sink, svc.log, uint16_t(sector),
                            cluster, kNameUtf16, label.empty() ? nullptr : label.data(),
                            uint32_t(label.size()), nullptr, options);
    run.messages = sink.messages;
    return run;
}

TEST(Refs1FormatParameters, SizesAndSectorSizes) {
    // The limit lies just above 511 MiB: 1,046,528 sectors of 512 bytes are refused and 1,046,529
    // are taken. The rows with a bad sector size describe devices that are large enough, so the
    // size cannot be what refuses them. In the last row, sectors times 4096 does not fit 64 bits,
    // and the device must still pass for a large one.
    const struct {
        const char* what;
        uint64_t sectors;
        uint16_t sector;
        bool accepted;
        const char* message;
    } cases[] = {
        {"511 MiB", 511 * kMiB / 512, 512, false,
         "Volume is too small to be formatted as REFS(1). Required 512M+"},
        {"511 MiB and one sector", 511 * kMiB / 512 + 1, 512, true, nullptr},
        {"1 GiB of 4096-byte sectors", kGiB / 4096, 4096, true, nullptr},
        {"8192-byte sectors, as the format refuses them", kGiB / 8192, 8192, false,
         "REFS(1): Unsupported sector size 8192."},
        {"256-byte sectors", 4 * kGiB / 256, 256, false, "REFS(1): Unsupported sector size 256."},
        {"a sector size not a power of two", kGiB / 1000, 1000, false,
         "REFS(1): Unsupported sector size 1000."},
        {"a sector count whose bytes overflow", ~uint64_t{0}, 4096, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing_dev::MessageSink sink;
        t_FormatParams params{};
        EXPECT_EQ(GetReFsFormatParameters(c.sectors, c.sector, nullptr, &sink, &params),
                  c.accepted);
        if (c.accepted) {
            EXPECT_EQ(params.minClusterSize, 0x10000u);
            EXPECT_EQ(params.maxClusterSize, 0x10000u);
            EXPECT_EQ(params.defaultClusterSize, 0x10000u);
            EXPECT_TRUE(sink.messages.empty()) << Joined(sink.messages);
        } else {
            ASSERT_EQ(sink.messages.size(), 1u) << Joined(sink.messages);
            EXPECT_EQ(sink.messages[0], c.message);
            // Without a sink the refusal is silent, and the same.
            EXPECT_FALSE(GetReFsFormatParameters(c.sectors, c.sector, nullptr, nullptr, &params));
        }
    }
    // The device is acceptable here; the missing place for the parameters is what makes the call
    // fail.
    EXPECT_FALSE(GetReFsFormatParameters(kGiB / 512, 512, nullptr, nullptr, nullptr));
}

TEST(Refs1FormatParameters, MinimumSizeInSectors) {
    // Sizes are answered in sectors: 512 MiB is 1,048,576 sectors of 512 bytes or 131,072 of 4096.
    // A sector size of 520 is taken as 512 here, while GetReFsFormatParameters turns down one like
    // 1000.
    const struct {
        const char* what;
        uint16_t sector;
        uint32_t cluster;
        uint64_t flags, reserved;
        api::Result result;
        uint64_t size;
    } cases[] = {
        {"512-byte sectors", 512, 0x10000, 0, 0, api::kOk, 512 * kMiB / 512},
        {"4096-byte sectors", 4096, 0x10000, 0, 0, api::kOk, 512 * kMiB / 4096},
        {"a sector size not a power of two counts as 512", 520, 0x10000, 0, 0, api::kOk,
         512 * kMiB / 512},
        {"4 KiB clusters", 512, 0x1000, 0, 0, api::kErrNotSupported, 0},
        {"flags", 512, 0x10000, 1, 0, api::kErrNotSupported, 0},
        {"the reserved value", 512, 0x10000, 0, 3, api::kErrNotSupported, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts at 0, which is what the refused rows expect back, so a refusal that still stored
        // a size would fail.
        uint64_t size = 0;
        EXPECT_EQ(GetReFsMinSize(c.sector, c.cluster, c.flags, c.reserved, 0, &size), c.result);
        EXPECT_EQ(size, c.size);
    }
    // The answer is a size the format takes, and one sector less of a 511
    // MiB device is refused.
    t_FormatParams params{};
    uint64_t sectors = 0;
    ASSERT_EQ(GetReFsMinSize(512, 0x10000, 0, 0, 0, &sectors), api::kOk);
    // Feeds one function's answer to the other, so the minimum that is reported cannot fall below
    // what the format takes.
    EXPECT_TRUE(GetReFsFormatParameters(sectors, 512, nullptr, nullptr, &params));
    EXPECT_EQ(GetReFsMinSize(512, 0x10000, 0, 0, 0, nullptr), api::kErrInvalid);
}

// Refused requests write nothing: the image, filled with a pattern where the
// format writes first and last, keeps its SHA-256.
TEST(Refs1FormatRefusals, LeaveTheImageUnchanged) {
    OptFormat badType{};
    // 5 is neither 0, where no serial is asked for, nor 8, the length that goes with the serials
    // in the other tests.
    badType.serialLength = 5;
    // Cluster size 0 is no request for the default here: with a sector size of 512 it is refused
    // like 4 KiB, and with the same message.
    const struct {
        const char* what;
        uint64_t bytes;
        uint32_t sector;
        uint32_t cluster;
        const OptFormat* options;
        const char* message;
    } cases[] = {
        {"511 MiB", 511 * kMiB, 512, 0x10000, nullptr,
         "Volume is too small to be formatted as REFS(1). Required 512M+"},
        {"4 KiB clusters", kGiB, 512, 0x1000, nullptr, "REFS supports 64K per cluster only"},
        {"no cluster size with 512-byte sectors", kGiB, 512, 0, nullptr,
         "REFS supports 64K per cluster only"},
        {"8192-byte sectors", kGiB, 8192, 0x10000, nullptr,
         "REFS(1): Unsupported sector size 8192."},
        {"an options type that is not the serial", kGiB, 512, 0x10000, &badType, nullptr},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = dir / "refused.img";
        ASSERT_TRUE(volume_test::MakeImage(image, c.bytes));
        // 256 KiB of bytes that are not all zero, since writing zeros over a new image would leave
        // its hash as it was. It goes at the start, at the end and at block 30, byte 491,520,
        // where the first superblock belongs.
        std::vector<uint8_t> pattern(0x40000);
        for (size_t i = 0; i < pattern.size(); ++i) {
            pattern[i] = uint8_t(i * 7 + 1);
        }
        ASSERT_TRUE(plat::testing::WriteFileRange(image, 0, pattern));
        ASSERT_TRUE(plat::testing::WriteFileRange(image, c.bytes - pattern.size(), pattern));
        ASSERT_TRUE(plat::testing::WriteFileRange(image, 30 * 16384, pattern));
        const std::string before = SparseSha256Of(image);
        // An empty hash before and after would compare equal and hide a failure to read the image.
        ASSERT_FALSE(before.empty());

        refs1_test::EngineServices svc;
        testing_vol::FixedTime clock;
        testing_dev::MessageSink sink;
        testing_dev::FileDevice::Options o;
        o.sector = c.sector;
        o.create = false;
        testing_dev::FileDevice device(image, o);
        ASSERT_TRUE(device.ok());
        EXPECT_EQ(
            FormatReFs(svc.mm, &device, svc.strings, &clock, &sink, svc.log, uint16_t(c.sector),
                       c.cluster, kNameUtf16, nullptr, 0, nullptr, c.options),
            api::kErrInvalid);
        EXPECT_EQ(device.writeCalls, 0u);
        if (c.message != nullptr) {
            EXPECT_TRUE(Contains(sink.messages, c.message)) << Joined(sink.messages);
        }
        EXPECT_FALSE(Contains(sink.messages, "REFS(1) format complete."));
        EXPECT_EQ(SparseSha256Of(image), before);
        // The dispatcher's check before it trims the device refuses the same.
        EXPECT_EQ(CheckReFsFormatRequest(svc.mm, svc.strings, c.bytes, c.sector, c.cluster,
                                         kNameUtf16, nullptr, 0, c.options, nullptr),
                  api::kErrInvalid);
    }
}

// A read-only device would swallow every write: the format says so
// rather than answering success over an untouched device.
TEST(Refs1FormatRefusals, ReadOnlyDevice) {
    TempDir dir;
    const std::string image = dir / "ro.img";
    ASSERT_TRUE(volume_test::MakeImage(image, kGiB));
    const std::string before = SparseSha256Of(image);
    refs1_test::EngineServices svc;
    testing_dev::FileDevice::Options o;
    o.readOnly = true;
    o.create = false;
    testing_dev::FileDevice device(image, o);
    // The size, sector and cluster are ones the format takes, so the device's being read-only is
    // the one reason left to refuse.
    EXPECT_EQ(FormatReFs(svc.mm, &device, svc.strings, nullptr, nullptr, svc.log, 512, 0x10000,
                         kNameUtf16, nullptr, 0, nullptr, nullptr),
              api::kErrReadOnly);
    EXPECT_EQ(SparseSha256Of(image), before);
}

// The longest label fits its row; one unit more is refused before the
// device is touched.
TEST(Refs1FormatRefusals, LongLabels) {
    TempDir dir;
    const std::string image = dir / "label.img";
    // The limit counts UTF-16 units. U+00E9 is one unit but two bytes in UTF-8, so a limit counted
    // in UTF-8 bytes would refuse this label.
    const std::u16string longest(kRefs1FormatMaxLabelUnits, u'\u00e9');
    const FormatRun run = Format(image, kGiB, 512, 0x10000, nullptr, longest);
    ASSERT_EQ(run.result, api::kOk) << Joined(run.messages);
    if (volume_test::WalkerMissing().empty()) {
        std::string out;
        EXPECT_EQ(volume_test::RunWalker(image, &out, std::to_string(kRefs1VolumeInfoObject)), 0);
        // The walker prints the row's number, a tab and the label with four characters for each
        // unit. The length between the tab and the line's end therefore has to be four times the
        // number of units, which shows that nothing was cut off.
        const std::string row = std::to_string(kRefs1LabelRow) + "\t";
        const size_t at = out.find(row);
        ASSERT_NE(at, std::string::npos) << out;
        EXPECT_EQ(out.find('\n', at) - at - row.size(), size_t{kRefs1FormatMaxLabelUnits} * 4);
    }

    refs1_test::EngineServices svc;
    const std::string before = SparseSha256Of(image);
    testing_dev::FileDevice::Options o;
    o.create = false;
    testing_dev::FileDevice device(image, o);
    const std::u16string tooLong(kRefs1FormatMaxLabelUnits + 1, u'a');
    EXPECT_EQ(FormatReFs(svc.mm, &device, svc.strings, nullptr, nullptr, svc.log, 512, 0x10000,
                         kNameUtf16, tooLong.data(), uint32_t(tooLong.size()), nullptr, nullptr),
              api::kErrNameTooLong);
    EXPECT_EQ(device.writeCalls, 0u);
    EXPECT_EQ(SparseSha256Of(image), before);
    EXPECT_EQ(CheckReFsFormatRequest(svc.mm, svc.strings, kGiB, 512, 0x10000, kNameUtf16,
                                     tooLong.data(), uint32_t(tooLong.size()), nullptr, nullptr),
              api::kErrNameTooLong);
}

struct Geometry {
    const char* what;
    uint64_t bytes;
    uint32_t sector;
};

// Where and what the format writes, for each size and sector size: the
// boot sector at the start and at the device's last 512 bytes, the three
// superblock copies naming the two checkpoint places, and a tree the
// walker finds clean.
TEST(Refs1Format, GeometriesOfNewVolumes) {
    const Geometry geometries[] = {
        {"1 GiB, 512-byte sectors", kGiB, 512},
        {"1 GiB, 4096-byte sectors", kGiB, 4096},
        {"2 GiB, 512-byte sectors", 2 * kGiB, 512},
        {"2 GiB, 4096-byte sectors", 2 * kGiB, 4096},
        {"2 GiB and 100 MiB, 4096-byte sectors", 2 * kGiB + 100 * kMiB, 4096},
        {"100 GiB, 512-byte sectors", 100 * kGiB, 512},
        {"100 GiB, 4096-byte sectors", 100 * kGiB, 4096},
    };
    const std::string walker = volume_test::WalkerMissing();
    TempDir dir;
    for (const Geometry& g : geometries) {
        SCOPED_TRACE(g.what);
        const std::string image = dir / "geometry.img";
        OptFormat options{};
        options.serial = 0x1122334455667788;
        options.serialLength = 8;
        const FormatRun run = Format(image, g.bytes, g.sector, 0x10000, &options);
        ASSERT_EQ(run.result, api::kOk) << Joined(run.messages);

        // The volume takes whole 64 MiB pieces of the device and leaves the rest unused. 2 GiB and
        // 100 MiB are 2148 MiB, giving 33 pieces or 2112 MiB, and 135,168 blocks of 16 KiB.
        const uint64_t volumeBytes = g.bytes / (64 * kMiB) * (64 * kMiB);
        const uint64_t blocks = volumeBytes / 16384;
        const std::vector<uint8_t> boot = plat::testing::ReadFileRange(image, 0, 512);
        ASSERT_EQ(boot.size(), 512u);
        // Counted from the device's size and not the volume's, so on the 2148 MiB device the copy
        // lies beyond the last block. It is 512 bytes from the end with 4096-byte sectors too.
        EXPECT_EQ(plat::testing::ReadFileRange(image, g.bytes - 512, 512), boot)
            << "the alternative copy";
        EXPECT_EQ(std::memcmp(boot.data() + 3, "ReFS", 4), 0);
        EXPECT_EQ(std::memcmp(boot.data() + 16, "FSRS", 4), 0);
        EXPECT_EQ(U16(boot, 20), 512u);
        // BootSum is the test's own sum, so an error in the engine's routine cannot confirm
        // itself.
        EXPECT_EQ(U16(boot, 22), BootSum(boot));
        EXPECT_EQ(U64(boot, 24), volumeBytes / g.sector);
        EXPECT_EQ(U32(boot, 32), g.sector);
        EXPECT_EQ(U32(boot, 36), 65536 / g.sector);
        EXPECT_EQ(boot[40], 1);
        EXPECT_EQ(boot[41], 1);
        EXPECT_EQ(U64(boot, 56), 0x1122334455667788u);
        // A byte outside the fields must be zero: 0 to 2, 7 to 15, 44 to 55 and 64 on. A field
        // added to the boot sector has to be added to this condition too.
        for (size_t i = 0; i < 512; ++i) {
            const bool field = (i >= 3 && i < 7) || (i >= 16 && i < 44) || (i >= 56 && i < 64);
            if (!field) {
                EXPECT_EQ(boot[i], 0) << "byte " << i;
            }
        }
        // After the bytes have been read one by one, the engine's own check has to accept them,
        // given the size of the device and not of the volume.
        const auto* parsed = reinterpret_cast<const RefsBoot*>(boot.data());
        EXPECT_TRUE(parsed->Check(g.bytes, 512, 1, "test", nullptr));

        // Everything before the superblock but the boot sector is zero.
        const std::vector<uint8_t> head = plat::testing::ReadFileRange(image, 512, 0x40000 - 512);
        EXPECT_EQ(std::vector<uint8_t>(head.size(), 0), head);

        // The order of the divisions matters, since each one drops a remainder. With 65,536
        // blocks, 65,536 / 100 is 655 and first is 687; 196,608 / 25 is 7864 and second is 7896.
        // With the 6,553,600 blocks of 100 GiB they are 65,568 and 786,464.
        const uint64_t first = blocks / 100 + 32;
        const uint64_t second = (blocks * 12 / 4) / 25 + 32;
        std::vector<uint8_t> guid;
        // Two of the copies are counted back from the end of the volume, not the device: they are
        // blocks 135,166 and 135,165 of the 2112 MiB volume.
        for (const uint64_t lcn : {uint64_t{30}, blocks - 2, blocks - 3}) {
            SCOPED_TRACE("superblock at block " + std::to_string(lcn));
            const std::vector<uint8_t> page =
                plat::testing::ReadFileRange(image, lcn * 16384, 16384);
            ASSERT_EQ(page.size(), 16384u);
            EXPECT_EQ(U64(page, 0), lcn) << "the page header's own block";
            EXPECT_EQ(U64(page, 16), 0u);
            EXPECT_EQ(U64(page, 24), 0u);
            const std::vector<uint8_t> id(page.begin() + 48, page.begin() + 64);
            // The first copy sets the value, which must not be all zeros; the other two have to
            // match it.
            if (guid.empty()) {
                guid = id;
                EXPECT_NE(id, std::vector<uint8_t>(16, 0));
            }
            EXPECT_EQ(id, guid);
            EXPECT_EQ(U64(page, 72), 1u);
            // The fields at 80 and 84 say that the checkpoint list starts at byte 160 and has 2
            // entries. At 8 bytes each they end at 176, which is where the next part, 24 bytes
            // long, begins.
            EXPECT_EQ(U32(page, 80), 160u);
            EXPECT_EQ(U32(page, 84), 2u);
            EXPECT_EQ(U32(page, 88), 176u);
            EXPECT_EQ(U32(page, 92), 24u);
            EXPECT_EQ(U64(page, 160), first);
            EXPECT_EQ(U64(page, 168), second);
        }
        // Plain numbers for one geometry pin the formulas above: if a formula is changed together
        // with the formatter, this still fails.
        if (g.bytes == kGiB && g.sector == 512) {
            EXPECT_EQ(U64(boot, 24), 2097152u);
            EXPECT_EQ(U32(boot, 36), 128u);
            EXPECT_EQ(blocks - 2, 65534u);
            EXPECT_EQ(blocks - 3, 65533u);
            EXPECT_EQ(first, 687u);
            EXPECT_EQ(second, 7896u);
        }
        if (walker.empty()) {
            std::string out;
            EXPECT_EQ(volume_test::RunWalker(image, &out), 0) << out;
        }
        ::unlink(image.c_str());
    }
    if (!walker.empty()) {
        ORV_TOOL_MISSING(walker);
    }
}

// The summary the format puts, and a serial of its own when none is asked.
TEST(Refs1Format, MessagesAndSerial) {
    TempDir dir;
    const std::string image = dir / "summary.img";
    const FormatRun run = Format(image, kGiB, 4096, 0x10000, nullptr);
    ASSERT_EQ(run.result, api::kOk) << Joined(run.messages);
    ASSERT_GE(run.messages.size(), 6u) << Joined(run.messages);
    // The summary is the last six messages, so others may come before it. The assertion above
    // keeps this subtraction from wrapping below zero.
    const size_t at = run.messages.size() - 6;
    EXPECT_EQ(run.messages[at], "REFS(1) format complete.");
    const std::vector<uint8_t> super = plat::testing::ReadFileRange(image, 30 * 16384, 64);
    char text[40] = {};
    // 36 characters is the usual text form of a GUID; with a terminator it fits the 40 bytes of
    // text. The GUID comes from bytes 48 to 63 of the superblock, so the message is compared with
    // what is on the disk.
    ASSERT_EQ(VOZD_Guid2String(super.data() + 48, text, sizeof text, false), 36u);
    EXPECT_EQ(run.messages[at + 1], text);
    EXPECT_EQ(run.messages[at + 2], "Bytes per sector    4K.");
    EXPECT_EQ(run.messages[at + 3], "Bytes per cluster   64K.");
    EXPECT_EQ(run.messages[at + 4], "1.00 GB total disk space.");
    EXPECT_NE(run.messages[at + 5].find(" GB available."), std::string::npos);
    EXPECT_NE(run.messages[at + 5], "1.00 GB available.") << "metadata and reserves take some";

    const std::string other = dir / "other.img";
    const FormatRun again = Format(other, kGiB, 512, 0x10000, nullptr);
    ASSERT_EQ(again.result, api::kOk) << Joined(again.messages);
    EXPECT_TRUE(Contains(again.messages, "Bytes per sector    512."));
    const uint64_t serial = U64(plat::testing::ReadFileRange(image, 0, 512), 56);
    EXPECT_NE(serial, 0u);
    // Both halves are tested because a serial filled in only half would still be non-zero as a
    // whole.
    EXPECT_NE(uint32_t(serial), 0u);
    EXPECT_NE(uint32_t(serial >> 32), 0u);
    EXPECT_NE(U64(plat::testing::ReadFileRange(other, 0, 512), 56), serial)
        << "each volume its own serial";
    EXPECT_NE(plat::testing::ReadFileRange(other, 30 * 16384 + 48, 16),
              plat::testing::ReadFileRange(image, 30 * 16384 + 48, 16))
        << "each volume its own GUID";
}

TEST(Refs1Format, ToolsSayReFs) {
    ORV_REQUIRE_TOOL("blkid", "file");
    TempDir dir;
    const std::string image = dir / "tools.img";
    ASSERT_EQ(Format(image, kGiB, 512, 0x10000, nullptr).result, api::kOk);
    std::string out;
    // With -p, blkid probes the image itself and passes over its cache, so the answer comes from
    // the bytes just written.
    ASSERT_EQ(RunShellStdout("blkid -p -o export " + Quote(image), &out), 0) << out;
    EXPECT_NE(out.find("TYPE=ReFS"), std::string::npos) << out;
    // -b leaves out the file name, so a match cannot come from the path.
    ASSERT_EQ(RunShellStdout("file -s -b " + Quote(image), &out), 0) << out;
    EXPECT_NE(out.find("ReFS"), std::string::npos) << out;
}

// The engine opens what the format made: the volume information record
// and label, both streams with their contents, the reserved end of the
// volume. Read with writes suppressed.
TEST(Refs1Format, EngineReadsTheVolumeInformation) {
    TempDir dir;
    const std::string image = dir / "info.img";
    const std::u16string label = u"Daten \u00e4\u00f6\u00fc";
    const FormatRun run = Format(image, kGiB, 512, 0x10000, nullptr, label);
    ASSERT_EQ(run.result, api::kOk) << Joined(run.messages);
    const std::string before = SparseSha256Of(image);

    refs1_test::EngineServices svc;
    testing_dev::FileDevice::Options o;
    o.create = false;
    testing_dev::FileDevice device(image, o);
    CFileSystemRefs1* volume = CFileSystemRefs1::Create(svc.mm, svc.strings, nullptr, svc.log);
    ASSERT_NE(volume, nullptr);
    // Set before the device is attached, so that it covers the steps that follow. These go in
    // order: the device, the start, and then the volume information table, which the streams below
    // are opened from.
    volume->SetVolumeFlags(kRefs1WritesSuppressed);
    ASSERT_EQ(volume->InitFromDevice(&device), api::kOk);
    CmsTrCtx1* ctx = volume->GetVolumeContext();
    ASSERT_EQ(volume->Start(ctx, nullptr, 0, 0), api::kOk) << svc.Lines();
    uint32_t flags = 0;
    ASSERT_EQ(volume->InitializeVolumeInfoTable(ctx, &flags), api::kOk) << svc.Lines();
    EXPECT_EQ(flags, kRefs1InfoNew);
    uint32_t units = 0;
    const uint16_t* got = volume->GetLabel(&units);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(got), units), label);
    RefsVolumeInfo1 info{};
    ASSERT_EQ(volume->GetRefsInfo(ctx, &info), api::kOk);
    EXPECT_EQ(info.MajorVersion, 1);
    EXPECT_EQ(info.MinorVersion, 1);
    EXPECT_EQ(info.MountMark, 0u);
    // A new FixedTime gives the same time as the one in Format, so the stored format time can be
    // compared exactly.
    EXPECT_EQ(info.FormatTime, uint64_t(testing_vol::FixedTime().Time()));
    EXPECT_EQ(info.SpareCapacity, 8192u);
    EXPECT_EQ(info.FirstReserve, 80u);

    std::vector<uint16_t> upcase(65536);
    // 65,536 entries of two bytes are 131,072 bytes, exactly the 8 blocks of 16 KiB expected of
    // the second stream below.
    CreateUpCaseVista(upcase.data());
    const struct {
        uint64_t key;
        uint64_t blocks;
        const uint8_t* data;
    } streams[] = {
        {kRefs1VerifyBlockRow, 4, nullptr},
        {kRefs1UpcaseRow, 8, reinterpret_cast<const uint8_t*>(upcase.data())},
    };
    for (const auto& s : streams) {
        SCOPED_TRACE("stream " + std::to_string(s.key));
        // The key holds a pointer to this number, so it has to be a variable that outlives the
        // calls using the key.
        uint64_t number = s.key;
        const CmsKey key{8, reinterpret_cast<const uint8_t*>(&number)};
        CmsStream1* stream = nullptr;
        ASSERT_EQ(volume->GetVolumeInfoTable()->MsCreateStream(
                      &stream, ctx, &key, kRefs1VolumeInfoObject, kRefs1StreamCreateRowExists, 2),
                  api::kOk)
            << svc.Lines();
        ASSERT_NE(stream, nullptr);
        RANGE run{};
        EXPECT_EQ(stream->LookupAllocation(ctx, 0, &run, nullptr), api::kOk);
        // A single run from block 0 covers the whole stream, which means that it lies in one
        // piece.
        EXPECT_EQ(run.Length, s.blocks);
        EXPECT_LT(run.Start + run.Length, volume->GetPageCount());
        // Filled with 0xEE so that a read that stores nothing cannot pass for a stream of zeros.
        std::vector<uint8_t> bytes(size_t(s.blocks * 16384), 0xEE);
        EXPECT_EQ(stream->ReadWriteRaw(ctx, 0, bytes.data(), bytes.size(), false), api::kOk);
        if (s.data == nullptr) {
            EXPECT_EQ(bytes, std::vector<uint8_t>(bytes.size(), 0));
        } else {
            EXPECT_EQ(std::memcmp(bytes.data(), s.data, bytes.size()), 0);
        }
        stream->Release();
    }

    // The end of the volume is taken.
    const uint64_t blocks = volume->GetPageCount();
    // Looks at the last 16 blocks in steps of 4, one cluster. Of 65,536 blocks the steps start at
    // 65,520, 65,524, 65,528 and 65,532; the last one holds the superblock copies at 65,533 and
    // 65,534.
    for (uint64_t unit = blocks - 16; unit < blocks; unit += 4) {
        bool any = false;
        EXPECT_EQ(volume->GetMediumAllocator()->IsAnyAllocated(ctx, RANGE{unit, 4}, true, &any),
                  api::kOk);
        EXPECT_TRUE(any) << "block " << unit;
    }
    ctx->Commit(false);
    // The volume is shut down and destroyed before the write count is read, so writes made while
    // closing would be counted too.
    EXPECT_EQ(volume->Shutdown(nullptr, 3, nullptr, 0), api::kOk);
    volume->Destroy();
    EXPECT_EQ(device.writes, 0u);
    EXPECT_EQ(SparseSha256Of(image), before);
}

// A format cut after any of its writes leaves no boot sector that a mount
// accepts, over an empty device and over an older volume alike; only the
// whole format does.
TEST(Refs1Format, CutAtAnyWriteLeavesNoVolume) {
    TempDir dir;
    const std::string image = dir / "cut.img";
    const uint64_t bytes = 512 * kMiB;
    // Returns the result and the number of writes, so one uncut run tells how many places there
    // are to cut. allowed is how many writes go through; with dropUnflushed, those not yet flushed
    // at the cut are lost as well.
    auto formatCut = [&](int64_t allowed, bool dropUnflushed, bool* cut) {
        refs1_test::EngineServices svc(false);
        testing_vol::FixedTime clock;
        testing_dev::FileDevice::Options o;
        o.create = false;
        testing_dev::FileDevice file(image, o);
        testing_dev::CutDevice device(&file);
        device.allowed = allowed;
        device.dropUnflushed = dropUnflushed;
        const api::Result r = FormatReFs(svc.mm, &device, svc.strings, &clock, nullptr, svc.log,
                                         512, 0x10000, kNameUtf16, nullptr, 0, nullptr, nullptr);
        *cut = device.Cut();
        return std::make_pair(r, device.writes);
    };
    auto bootAccepted = [&]() {
        const std::vector<uint8_t> boot = plat::testing::ReadFileRange(image, 0, 512);
        return boot.size() == 512 &&
               reinterpret_cast<const RefsBoot*>(boot.data())->Check(bytes, 512, 1, "t", nullptr);
    };

    ASSERT_TRUE(volume_test::MakeImage(image, bytes));
    bool cut = false;
    const auto whole = formatCut(INT64_MAX, false, &cut);
    ASSERT_EQ(whole.first, api::kOk);
    ASSERT_FALSE(cut);
    ASSERT_TRUE(bootAccepted());
    const int64_t writes = whole.second;
    ASSERT_GT(writes, 4);
    volume_test::Snapshot formatted;
    ASSERT_TRUE(formatted.Take(image));
    const std::string olderSum = SparseSha256Of(image);

    for (const bool older : {false, true}) {
        for (const bool dropUnflushed : {false, true}) {
            // With k writes let through, k = writes would be the whole format. Over an older
            // volume the loop starts at 1, since with 0 writes the old volume is simply still
            // there.
            for (int64_t k = older ? 1 : 0; k < writes; ++k) {
                SCOPED_TRACE(std::string(older ? "over an older volume" : "over zeros") +
                             (dropUnflushed ? ", unflushed writes lost" : "") + ", cut at write " +
                             std::to_string(k));
                if (older) {
                    ASSERT_TRUE(formatted.Put(image));
                } else {
                    ASSERT_TRUE(volume_test::MakeImage(image, bytes));
                }
                const auto r = formatCut(k, dropUnflushed, &cut);
                EXPECT_NE(r.first, api::kOk);
                EXPECT_TRUE(cut);
                // A cut that lost every write leaves the older volume as it
                // was; anything else leaves none.
                if (!(older && SparseSha256Of(image) == olderSum)) {
                    // The hash decides whether this is checked because k alone cannot: when
                    // unflushed writes are lost, even a k above 0 may leave nothing changed.
                    EXPECT_FALSE(bootAccepted());
                }
            }
        }
    }
}

// vozdfs formats an image with a label and a serial, and its cut ends the
// program with no volume left.
TEST(Refs1Format, VozdfsFormat) {
    TempDir dir;
    const std::string image = dir / "vozdfs.img";
    std::string out;
    ASSERT_EQ(plat::testing::RunShell(Quote(refs1_fs_test::Vozdfs()) + " format " + Quote(image) +
                                          " 1G --refs1 --label Daten --serial 0123456789abcdef",
                                      &out),
              0)
        << out;
    EXPECT_NE(out.find("REFS(1) format complete."), std::string::npos) << out;
    const std::vector<uint8_t> boot = plat::testing::ReadFileRange(image, 0, 512);
    ASSERT_EQ(boot.size(), 512u);
    EXPECT_EQ(U64(boot, 56), 0x0123456789abcdefu);
    EXPECT_EQ(plat::testing::ReadFileRange(image, kGiB - 512, 512), boot);
    if (volume_test::WalkerMissing().empty()) {
        EXPECT_EQ(volume_test::RunWalker(image, &out), 0) << out;
    }

    const std::string refused = dir / "small.img";
    EXPECT_NE(
        plat::testing::RunShell(
            Quote(refs1_fs_test::Vozdfs()) + " format " + Quote(refused) + " 511M --refs1", &out),
        0);
    EXPECT_NE(out.find("Required 512M+"), std::string::npos) << out;

    // Cut after every write in turn until the format runs to its end: only
    // a cut after the very last write (the primary boot sector) leaves a
    // boot sector a mount accepts.
    const std::string cut = dir / "cut.img";
    std::vector<bool> accepted;
    // With N writes in the format, k from 1 to N ends in a cut and N + 1 runs through with status
    // 0, which leaves the loop. accepted then has N entries, and its index k belongs to the cut
    // after write k + 1. The 200 merely bounds the loop.
    for (int k = 1; k < 200; ++k) {
        ::unlink(cut.c_str());
        const int rc =
            plat::testing::RunShell(Quote(refs1_fs_test::Vozdfs()) + " format " + Quote(cut) +
                                        " 1G --refs1 --cut-after " + std::to_string(k),
                                    &out);
        if (rc == 0) {
            break;
        }
        // 99 is the status of a cut; another failure stops the test here and is not taken for one.
        ASSERT_EQ(rc, 99) << "cut after write " << k << ": " << out;
        const std::vector<uint8_t> head = plat::testing::ReadFileRange(cut, 0, 512);
        ASSERT_EQ(head.size(), 512u);
        accepted.push_back(
            reinterpret_cast<const RefsBoot*>(head.data())->Check(kGiB, 512, 1, "t", nullptr));
    }
    ASSERT_GT(accepted.size(), 4u);
    // The condition leaves out the last entry, which stands for the cut after the final write and
    // is expected to be accepted below.
    for (size_t k = 0; k + 1 < accepted.size(); ++k) {
        EXPECT_FALSE(accepted[k]) << "cut after write " << k + 1;
    }
    EXPECT_TRUE(accepted.back());
    // The cut is the ReFS format's only.
    EXPECT_NE(plat::testing::RunShell(Quote(refs1_fs_test::Vozdfs()) + " format " + Quote(cut) +
                                          " 1G --ntfs --cut-after 5",
                                      &out),
              0);
}

}  // namespace
