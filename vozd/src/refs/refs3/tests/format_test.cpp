// The ReFS 3.x formatter: its parameters and minimum size, the requests it
// refuses without writing, the places and fields of what it writes (read
// back from the raw image, by the independent checker, by blkid and file,
// and by the engine), and a format cut at any write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "enginetest/cut_device.h"
#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "enginetest/message_sink.h"
#include "enginetest/mounted_volume.h"
#include "platform/testing/sha256.h"
#include "platform/testing/tools.h"
#include "vozd/src/fs_helpers.h"
#include "vozd/src/refs/refs3/refs3_format.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_schema.h"
#include "vozd/src/refs/refs3/refs3_superblock.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/checker_kit.h"
#include "vozd/src/refs/refs_boot.h"

namespace {

using namespace VOZD;
using plat::testing::Quote;
using plat::testing::RunShellStdout;
using plat::testing::SparseSha256Of;
using plat::testing::TempDir;

constexpr uint64_t kMiB = uint64_t{1} << 20;

// The copy through memcpy lets a field sit at an unaligned offset. The value comes out in the
// host's byte order, so on-disk little-endian fields read correctly on a little-endian host.
// Nothing is bounds-checked: the caller must hold at least at + 8 bytes, which is why most callers
// assert the size of the range they read first.
uint64_t U64(const std::vector<uint8_t>& b, size_t at) {
    uint64_t v = 0;
    std::memcpy(&v, b.data() + at, 8);
    return v;
}
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// Puts a run's messages, one per line, into the text of a failed assertion.
std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) {
        out += l + "\n";
    }
    return out;
}

// Matches a part of a line, not the whole of it, so a wanted text still counts when the sink's
// line has more before or after it.
bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& l : lines) {
        if (l.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Holds copies of the messages, because the sink that collected them ends with the call to Format.
struct FormatRun {
    api::Result result = api::kOk;
    std::vector<std::string> messages;
};

// Formats a newly created image file of the given size and returns what came of it. The device is
// a local, so it is gone before the caller reads the raw image. A failure is only returned, never
// asserted here, so callers have to check result themselves.
FormatRun Format(const std::string& path, uint64_t bytes, uint32_t sector, uint32_t cluster,
                 const OptFormat& options, const std::u16string& label = {}) {
    testing_services::EngineServices svc;
    testing_vol::FixedTime clock;
    testing_dev::MessageSink sink;
    testing_dev::FileDevice::Options o;
    o.sector = sector;
    o.size = bytes;
    o.create = true;
    testing_dev::FileDevice device(path, o);
    FormatRun run;
    // An empty label is passed as a null pointer with length 0, which is the "no label" form of
    // the call. The sector size is narrowed to 16 bits, so it must stay below 65536.
    run.result = FormatReFs3(svc.mm, &device, svc.strings, &clock, &sink, svc.log, uint16_t(sector),
                             cluster, kNameUtf16, label.empty() ? nullptr : label.data(),
                             uint32_t(label.size()), nullptr, &options);
    run.messages = sink.messages;
    return run;
}

// Applies the engine's own boot sector check to the first 512 bytes of the image. Only the primary
// copy counts: an intact alternative copy at the end of the device does not make this true. A
// short read, such as from a file that ends early, gives false.
bool BootAccepted(const std::string& image, uint64_t bytes, uint32_t sector) {
    const std::vector<uint8_t> boot = plat::testing::ReadFileRange(image, 0, 512);
    return boot.size() == 512 &&
           reinterpret_cast<const RefsBoot*>(boot.data())->Check(bytes, sector, 3, "t", nullptr);
}

// The size is given in sectors, so the same 512 MiB limit is a different count for each sector
// size. One sector above 511 MiB, 1046529 sectors of 512 bytes, is already accepted, while 1046528
// is refused.
TEST(Refs3FormatParameters, SizesAndSectorSizes) {
    const struct {
        const char* what;
        uint64_t sectors;
        uint16_t sector;
        bool accepted;
        const char* message;
    } cases[] = {
        {"512 MiB", 512 * kMiB / 512, 512, true, nullptr},
        {"511 MiB", 511 * kMiB / 512, 512, false,
         "Volume is too small to be formatted as REFS(3). Required 512M+"},
        {"511 MiB and one sector: rounded up to 512 MiB", 511 * kMiB / 512 + 1, 512, true, nullptr},
        {"8192-byte sectors, which the format itself refuses", 1024 * kMiB / 8192, 8192, true,
         nullptr},
        {"256-byte sectors", 1024 * kMiB / 256, 256, false,
         "REFS(3): Unsupported sector size 256."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing_dev::MessageSink sink;
        t_FormatParams params{};
        EXPECT_EQ(GetReFs3FormatParameters(c.sectors, c.sector, nullptr, &sink, &params),
                  c.accepted);
        if (c.accepted) {
            EXPECT_EQ(params.minClusterSize, 4096u);
            EXPECT_EQ(params.maxClusterSize, 65536u);
            EXPECT_EQ(params.defaultClusterSize, 4096u);
            // The sum of the two permitted cluster sizes, one bit each: 0x1000 for 4096 and
            // 0x10000 for 65536.
            EXPECT_EQ(params.allowedSizes, 0x11000u);
            EXPECT_TRUE(sink.messages.empty()) << Joined(sink.messages);
        } else {
            // A refusal gives exactly one message; the assertion also keeps the index on the next
            // line in range.
            ASSERT_EQ(sink.messages.size(), 1u) << Joined(sink.messages);
            EXPECT_EQ(sink.messages[0], c.message);
        }
    }
}

// The answer is a count of sectors, not bytes: 512 MiB is 1048576 sectors of 512 bytes but 131072
// of 4096. In the refused cases the caller's variable must still read 0 afterwards.
TEST(Refs3FormatParameters, MinimumSize) {
    const struct {
        const char* what;
        uint16_t sector;
        uint32_t cluster;
        uint64_t data;
        api::Result result;
        uint64_t size;
    } cases[] = {
        {"512-byte sectors", 512, 4096, 0, api::kOk, 512 * kMiB / 512},
        {"4096-byte sectors, 64 KiB clusters", 4096, 65536, 0, api::kOk, 512 * kMiB / 4096},
        {"8 KiB clusters", 512, 8192, 0, api::kErrNotSupported, 0},
        {"a volume that holds data", 512, 4096, 10, api::kErrNotSupported, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t size = 0;
        EXPECT_EQ(GetReFs3MinSize(c.sector, c.cluster, c.data, 0, 0, &size), c.result);
        EXPECT_EQ(size, c.size);
    }
    // What it answers is a size the parameters take.
    uint64_t sectors = 0;
    // Feeds the minimum back into the parameter check, so the two functions cannot drift apart on
    // the limit. The second call also runs without a message sink, which an accepted size must
    // allow.
    ASSERT_EQ(GetReFs3MinSize(512, 4096, 0, 0, 0, &sectors), api::kOk);
    t_FormatParams params{};
    EXPECT_TRUE(GetReFs3FormatParameters(sectors, 512, nullptr, nullptr, &params));
}

// Refused requests write nothing: the image, with a pattern where the
// format would write first, keeps its SHA-256.
TEST(Refs3FormatRefusals, LeaveTheImageUnchanged) {
    OptFormat plain{};
    OptFormat badSerial{};
    badSerial.serialLength = 5;
    // One unit over the limit, the shortest label that has to be refused.
    const std::u16string tooLong(kRefs3FormatMaxLabelUnits + 1, u'a');
    // Each row is meant to fail for one reason, so its other values are ones the format takes: the
    // row with 8192-byte sectors uses 64 KiB clusters, for instance. In the row with 2048-byte
    // sectors, the cluster size of 512 becomes 2048, which is still neither 4096 nor 65536. A null
    // message means that only the result code is checked.
    const struct {
        const char* what;
        uint64_t bytes;
        uint32_t sector;
        uint32_t cluster;
        const OptFormat* options;
        std::u16string label;
        bool readOnly;
        api::Result result;
        const char* message;
    } cases[] = {
        {"511 MiB",
         511 * kMiB,
         512,
         4096,
         &plain,
         {},
         false,
         api::kErrInvalid,
         "Volume is too small to be formatted as REFS(3). Required 512M+"},
        {"8 KiB clusters",
         1024 * kMiB,
         4096,
         8192,
         &plain,
         {},
         false,
         api::kErrInvalid,
         "REFS(3) supports 64K or 4K per cluster only"},
        {"a cluster smaller than the sector is raised to it",
         1024 * kMiB,
         2048,
         512,
         &plain,
         {},
         false,
         api::kErrInvalid,
         "REFS(3) supports 64K or 4K per cluster only"},
        {"8192-byte sectors",
         1024 * kMiB,
         8192,
         65536,
         &plain,
         {},
         false,
         api::kErrInvalid,
         "REFS(3): Unsupported sector size 8192."},
        {"a serial source other than 0 and 8",
         1024 * kMiB,
         512,
         4096,
         &badSerial,
         {},
         false,
         api::kErrInvalid,
         nullptr},
        {"no options", 1024 * kMiB, 512, 4096, nullptr, {}, false, api::kErrInvalid, nullptr},
        {"a label too long for its row", 1024 * kMiB, 512, 4096, &plain, tooLong, false,
         api::kErrNameTooLong, nullptr},
        {"a read-only device",
         1024 * kMiB,
         512,
         4096,
         &plain,
         {},
         true,
         api::kErrReadOnly,
         nullptr},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = dir / "refused.img";
        ASSERT_TRUE(plat::testing::MakeSparseFile(image, c.bytes));
        // The pattern is 128 KiB long at each end, twice the 64 KiB that the format clears there
        // first. On a file of zeros that clearing would leave the hash as it was; over this
        // pattern it shows.
        std::vector<uint8_t> pattern(0x20000);
        for (size_t i = 0; i < pattern.size(); ++i) {
            pattern[i] = uint8_t(i * 7 + 1);
        }
        ASSERT_TRUE(plat::testing::WriteFileRange(image, 0, pattern));
        ASSERT_TRUE(plat::testing::WriteFileRange(image, c.bytes - pattern.size(), pattern));
        const std::string before = SparseSha256Of(image);
        // Without this, two failed hashes could compare as equal empty strings and the check at
        // the end would pass.
        ASSERT_FALSE(before.empty());

        testing_services::EngineServices svc;
        testing_vol::FixedTime clock;
        testing_dev::MessageSink sink;
        testing_dev::FileDevice::Options o;
        o.sector = c.sector;
        // The device must open the prepared image as it is, since creating it anew could lose the
        // pattern.
        o.create = false;
        o.readOnly = c.readOnly;
        testing_dev::FileDevice device(image, o);
        ASSERT_TRUE(device.ok());
        EXPECT_EQ(
            FormatReFs3(svc.mm, &device, svc.strings, &clock, &sink, svc.log, uint16_t(c.sector),
                        c.cluster, kNameUtf16, c.label.empty() ? nullptr : c.label.data(),
                        uint32_t(c.label.size()), nullptr, c.options),
            c.result);
        // Counts the calls as well as comparing the hash, because a write of the bytes already
        // there would leave the hash unchanged.
        EXPECT_EQ(device.writeCalls, 0u);
        if (c.message != nullptr) {
            EXPECT_TRUE(Contains(sink.messages, c.message)) << Joined(sink.messages);
        }
        EXPECT_FALSE(Contains(sink.messages, "REFS(3) format complete."));
        EXPECT_EQ(SparseSha256Of(image), before);
    }
}

// One device size with the layout expected from it. The volume can be smaller than the device, so
// bytes and clusters times cluster need not agree, and the two checkpoint places are cluster
// numbers, not byte offsets.
struct Geometry {
    const char* what;
    uint64_t bytes;
    uint32_t sector;
    uint32_t cluster;
    uint64_t clusters;  // of the volume
    uint64_t first;     // checkpoint clusters
    uint64_t second;
};

// Where and what the format writes: the boot sector at the start and at
// the device's last 512 bytes, the three superblock copies naming the two
// checkpoint places, the volume information, and an image the checker
// finds clean. A read-only mount then reads it and writes nothing.
TEST(Refs3Format, GeometriesOfNewVolumes) {
    // In the second row the volume takes 245760 clusters of 4096 bytes, which is 960 MiB; the
    // other 40 MiB of the device lie past its end. The remaining rows fill their device exactly,
    // for example 16384 clusters of 65536 bytes for 1 GiB.
    const Geometry geometries[] = {
        {"512 MiB, 4 KiB clusters", 512 * kMiB, 512, 4096, 131072, 1344, 15760},
        {"1000 MiB of 4096-byte sectors: 960 MiB", 1000 * kMiB, 4096, 4096, 245760, 2492, 29520},
        {"512 MiB, 64 KiB clusters", 512 * kMiB, 512, 65536, 8192, 117, 1014},
        {"1 GiB, 64 KiB clusters, 4096-byte sectors", 1024 * kMiB, 4096, 65536, 16384, 199, 1997},
    };
    TempDir dir;
    for (const Geometry& g : geometries) {
        SCOPED_TRACE(g.what);
        const std::string image = dir / "geometry.img";
        OptFormat options{};
        options.serial = 0x0123456789ABCDEFull;
        options.serialLength = 8;
        // A letter outside ASCII shows that the label is kept as UTF-16 units and not cut down to
        // bytes.
        const std::u16string label = u"Daten \u00e4";
        const FormatRun run = Format(image, g.bytes, g.sector, g.cluster, options, label);
        ASSERT_EQ(run.result, api::kOk) << Joined(run.messages);

        const std::vector<uint8_t> boot = plat::testing::ReadFileRange(image, 0, 512);
        ASSERT_EQ(boot.size(), 512u);
        // The copy lies at the end of the device, not of the volume. In the 1000 MiB case that is
        // 40 MiB beyond the volume's last cluster.
        EXPECT_EQ(plat::testing::ReadFileRange(image, g.bytes - 512, 512), boot)
            << "the alternative copy";
        EXPECT_EQ(std::memcmp(&boot[3], "ReFS\0\0\0\0", 8), 0);
        EXPECT_EQ(std::memcmp(&boot[0x10], "FSRS", 4), 0);
        // The field at 0x18 counts sectors of the volume, so it is compared in bytes with the
        // cluster count, and the unused tail of the device must not be in it.
        EXPECT_EQ(U64(boot, 0x18) * g.sector, g.clusters * g.cluster);
        EXPECT_EQ(U32(boot, 0x20), g.sector);
        // The field at 0x24 is sectors per cluster: 128 for 64 KiB clusters on 512-byte sectors,
        // 16 on 4096-byte sectors.
        EXPECT_EQ(U32(boot, 0x24) * g.sector, g.cluster);
        EXPECT_EQ(boot[0x28], 3);
        EXPECT_EQ(boot[0x29], 1);
        EXPECT_EQ(U32(boot, 0x2C), 0xAu);
        EXPECT_EQ(U64(boot, 0x38), 0x0123456789ABCDEFull);
        EXPECT_TRUE(BootAccepted(image, g.bytes, g.sector));

        // The places are cluster numbers counted from the start and from the end of the volume.
        // With 131072 clusters they are 30, 131070 and 131069. All three copies must name the same
        // pair of checkpoints.
        for (const uint64_t at : {uint64_t{30}, g.clusters - 2, g.clusters - 3}) {
            SCOPED_TRACE("superblock at " + std::to_string(at));
            const std::vector<uint8_t> super =
                plat::testing::ReadFileRange(image, at * g.cluster, 0x100);
            ASSERT_EQ(super.size(), 0x100u);
            EXPECT_EQ(std::memcmp(super.data(), "SUPB", 4), 0);
            EXPECT_EQ(U64(super, 0xC0), g.first);
            EXPECT_EQ(U64(super, 0xC8), g.second);
        }
        refs3_test::ExpectCheckerClean(image, g.cluster);

        // A read-only start reads what the format wrote, and writes nothing.
        const std::string before = SparseSha256Of(image);
        testing_services::EngineServices svc;
        testing_dev::FileDevice::Options o;
        o.sector = g.sector;
        o.create = false;
        testing_dev::FileDevice device(image, o);
        CFileSystemRefs* volume = CFileSystemRefs::Create(svc.mm, svc.strings, nullptr, svc.log);
        ASSERT_NE(volume, nullptr);
        volume->AttachDevice(&device);
        // The read-only request is made to the volume and not through the device options, so it is
        // the engine that has to hold back its writes. The write counter after Destroy shows
        // whether it did.
        volume->SetReadOnlyMount(true);
        // The bring-up goes in steps: the boot sector gives the cluster count and the serial,
        // Start opens the volume, the schemas are set up, and then the volume information is read.
        // The flags and the label are looked at only after that last step.
        ASSERT_EQ(volume->InitFromBoot(false, nullptr), api::kOk) << svc.Lines();
        EXPECT_EQ(volume->GetClusterCount(), g.clusters);
        EXPECT_EQ(volume->GetSerialNumber(), 0x0123456789ABCDEFull);
        CmsTrCtx* ctx = volume->GetVolumeContext();
        ASSERT_EQ(volume->Start(ctx, nullptr, 0, 0, nullptr), api::kOk) << svc.Lines();
        volume->GetSchemaTable()->InitializeRefsSchemas(ctx);
        uint32_t flags = 0;
        ASSERT_EQ(volume->InitializeVolumeInfoTable(ctx, &flags), api::kOk) << svc.Lines();
        // The format's own mount, the volume's first writable one, made the
        // system files and cleared flag 0x4 of the 0x184 it wrote.
        EXPECT_EQ(flags, 0x180u);
        ASSERT_EQ(volume->GetLabelLength(), label.size());
        // The length is in UTF-16 units, so the comparison covers twice as many bytes.
        EXPECT_EQ(std::memcmp(volume->GetLabel(), label.data(), label.size() * 2), 0);
        uint8_t info[448];
        ASSERT_EQ(volume->GetRefsInfo(ctx, info), api::kOk);
        EXPECT_EQ(info[128], 3);
        EXPECT_EQ(info[129], 1);
        // Format ran with a FixedTime clock, and a new FixedTime gives the same value. The time at
        // byte 144 must therefore be the one handed to the formatter and not the time of the
        // machine.
        EXPECT_EQ(U64(std::vector<uint8_t>(info, info + 448), 144),
                  uint64_t(testing_vol::FixedTime().Time()));
        ASSERT_EQ(volume->InitVerifyBlock(ctx), api::kOk) << svc.Lines();
        // The cluster number is the same for each geometry, so the byte offset follows the cluster
        // size: 143360 with 4 KiB clusters, 2293760 with 64 KiB.
        EXPECT_EQ(volume->GetVerifyBlockCluster(), 35u);
        EXPECT_EQ(volume->GetVerifyBlockCount(), 1u);
        // The volume's last clusters are taken.
        bool any = false;
        // Asks whether at least one of the last four clusters is taken, not whether each of them
        // is. Two of the superblock copies checked above lie in this range.
        EXPECT_EQ(
            volume->GetMediumAllocator()->IsAnyAllocated(ctx, RANGE{g.clusters - 4, 4}, &any, 0, 0),
            api::kOk);
        EXPECT_TRUE(any);
        ctx->Commit();
        EXPECT_EQ(volume->Shutdown(ctx, 2, nullptr, 0), api::kOk);
        volume->Destroy();
        // Checked after the commit, the shutdown and Destroy, so a write made by the teardown
        // counts too.
        EXPECT_EQ(device.writeCalls, 0u);
        EXPECT_EQ(SparseSha256Of(image), before);
    }
}

// The options: the integrity flag of new files, the alternative boot name,
// a made serial; the messages of a finished format.
TEST(Refs3Format, OptionsAndMessages) {
    TempDir dir;
    const std::string image = dir / "options.img";
    OptFormat options{};
    // The two options are set by their byte offsets in OptFormat. A change to the layout of that
    // struct would make these lines set other fields without a compile error, so the offsets have
    // to follow it.
    auto* bytes = reinterpret_cast<uint8_t*>(&options);
    bytes[24] = 1;
    bytes[25] = 1;
    const FormatRun run = Format(image, 512 * kMiB, 512, 4096, options);
    ASSERT_EQ(run.result, api::kOk) << Joined(run.messages);
    const std::vector<uint8_t> boot = plat::testing::ReadFileRange(image, 0, 512);
    EXPECT_EQ(std::memcmp(&boot[3], "ZUDI\0\0\0\0", 8), 0);
    // No serial was given and serialLength is 0, so the format makes its own. Each half is tested
    // by itself, because a serial with only 32 bits filled in would still differ from 0 as a
    // whole.
    const uint64_t serial = U64(boot, 0x38);
    EXPECT_NE(uint32_t(serial), 0u);
    EXPECT_NE(uint32_t(serial >> 32), 0u);
    // The lines below index up to message 5, so a shorter list must stop the test here.
    ASSERT_GE(run.messages.size(), 6u) << Joined(run.messages);
    EXPECT_EQ(run.messages[0], "REFS(3) format complete.");
    // The text form of a GUID: 32 hex digits and 4 hyphens.
    EXPECT_EQ(run.messages[1].size(), 36u) << run.messages[1];
    EXPECT_EQ(run.messages[2], "Bytes per sector    512.");
    EXPECT_EQ(run.messages[3], "Bytes per cluster   4K.");
    // The unit is 2^30 bytes, so 512 MiB shows as 0.50.
    EXPECT_EQ(run.messages[4], "0.50 GB total disk space.");
    EXPECT_NE(run.messages[5].find(" GB available."), std::string::npos);
    // The GUID shown is the one every superblock copy carries.
    const std::vector<uint8_t> super =
        plat::testing::ReadFileRange(image, kRefs3SuperBlockCluster * 4096, 4096);
    char shown[40] = {};
    // The limit of 37 is the 36 characters of the text and its terminator; the buffer is a little
    // larger and starts out zeroed.
    ASSERT_NE(VOZD_Guid2String(&super[offsetof(SmsSuperBlock, VolumeGuid)], shown, 37, false), 0u);
    EXPECT_EQ(run.messages[1], shown);
    EXPECT_NE(run.messages[1], "00000000-0000-0000-0000-000000000000");

    testing_services::EngineServices svc;
    testing_dev::FileDevice::Options o;
    o.create = false;
    // Here the device itself is read-only and the volume is not told so by SetReadOnlyMount, the
    // reverse of the geometry test. The mount must come up all the same.
    o.readOnly = true;
    testing_dev::FileDevice device(image, o);
    CFileSystemRefs* volume = CFileSystemRefs::Create(svc.mm, svc.strings, nullptr, svc.log);
    ASSERT_NE(volume, nullptr);
    volume->AttachDevice(&device);
    ASSERT_EQ(volume->InitFromBoot(false, nullptr), api::kOk) << svc.Lines();
    CmsTrCtx* ctx = volume->GetVolumeContext();
    ASSERT_EQ(volume->Start(ctx, nullptr, 0, 0, nullptr), api::kOk) << svc.Lines();
    volume->GetSchemaTable()->InitializeRefsSchemas(ctx);
    uint32_t flags = 0;
    ASSERT_EQ(volume->InitializeVolumeInfoTable(ctx, &flags), api::kOk) << svc.Lines();
    // 0x1C4 as written, flag 0x4 cleared by the format's own first mount.
    EXPECT_EQ(flags, 0x1C0u);
    EXPECT_EQ(volume->GetLabelLength(), 0u);
    EXPECT_EQ(volume->Shutdown(ctx, 2, nullptr, 0), api::kOk);
    volume->Destroy();
}

// Looks at the image through tools that share no code with the engine. With -p, blkid probes the
// image itself and does not answer from its cache; with -b, file leaves the path out of its
// output, so the name found can only come from the contents.
TEST(Refs3Format, ToolsSayReFs) {
    ORV_REQUIRE_TOOL("blkid", "file");
    TempDir dir;
    const std::string image = dir / "tools.img";
    ASSERT_EQ(Format(image, 512 * kMiB, 512, 4096, OptFormat{}).result, api::kOk);
    std::string out;
    ASSERT_EQ(RunShellStdout("blkid -p -o export " + Quote(image), &out), 0) << out;
    EXPECT_NE(out.find("TYPE=ReFS"), std::string::npos) << out;
    ASSERT_EQ(RunShellStdout("file -s -b " + Quote(image), &out), 0) << out;
    EXPECT_NE(out.find("ReFS"), std::string::npos) << out;
}

// A format cut after any of its writes leaves no boot sector a mount
// accepts, over zeros and over an older volume alike; only the whole format
// does. Every write's place is checked (the first two clear both ends, only
// the last two write a boot sector); real cuts run at a spread of writes.
TEST(Refs3Format, CutAtAnyWriteLeavesNoVolume) {
    TempDir dir;
    const std::string image = dir / "cut.img";
    const uint64_t bytes = 512 * kMiB;
    // Shared by the runs: each call of formatCut replaces it with that run's writes. The checks on
    // the places therefore come before the first cut run.
    std::vector<std::pair<uint64_t, size_t>> spans;
    // Formats whatever the image holds at that moment, through a device that lets only the allowed
    // number of writes reach the file. It returns the format's result with the number of writes,
    // and sets cut when the limit was met. The image must exist beforehand, as the device does not
    // create it.
    auto formatCut = [&](int64_t allowed, bool* cut) {
        testing_services::EngineServices svc(false);
        testing_vol::FixedTime clock;
        testing_dev::FileDevice::Options o;
        o.create = false;
        testing_dev::FileDevice file(image, o);
        testing_dev::CutDevice device(&file);
        device.allowed = allowed;
        const OptFormat options{};
        const api::Result r = FormatReFs3(svc.mm, &device, svc.strings, &clock, nullptr, svc.log,
                                          512, 4096, kNameUtf16, nullptr, 0, nullptr, &options);
        *cut = device.Cut();
        spans = device.spans;
        return std::make_pair(r, device.writes);
    };

    ASSERT_TRUE(plat::testing::MakeSparseFile(image, bytes));
    bool cut = false;
    // A run without a limit, which gives the order and places of the writes that the cut points
    // are worked out from.
    const auto whole = formatCut(INT64_MAX, &cut);
    ASSERT_EQ(whole.first, api::kOk);
    ASSERT_FALSE(cut);
    ASSERT_TRUE(BootAccepted(image, bytes, 512));
    const int64_t writes = whole.second;
    ASSERT_GT(writes, 4);

    // The format's own writes end with the two boot sectors; the first
    // mount's follow them and never touch either end's boot sector.
    ASSERT_GE(spans.size(), 4u);
    EXPECT_EQ(spans[0], std::make_pair(uint64_t{0}, size_t{0x10000}));
    EXPECT_EQ(spans[1], std::make_pair(bytes - 0x10000, size_t{0x10000}));
    // Index 0 is the clearing of the start and the loop begins at 2, so 0 can stand for "not found
    // yet".
    size_t primary = 0;
    for (size_t i = 2; i < spans.size(); ++i) {
        const uint64_t at = spans[i].first;
        const uint64_t end = at + spans[i].second;
        // Picks out the writes that touch the first or the last 512 bytes. On this image the
        // second range starts at byte 536870400.
        if (at < 512 || end > bytes - 512) {
            SCOPED_TRACE("write " + std::to_string(i));
            if (at == 0) {
                EXPECT_EQ(primary, 0u) << "one primary boot sector";
                primary = i;
                // The alternative copy has to be written directly before the primary. The primary
                // is then the last step, and a cut between the two leaves the start of the image
                // still cleared.
                EXPECT_EQ(spans[i - 1], std::make_pair(bytes - 512, size_t{512}));
            } else {
                EXPECT_EQ(spans[i], std::make_pair(bytes - 512, size_t{512}));
                EXPECT_EQ(i + 1 < spans.size() ? spans[i + 1].first : 1, 0u);
            }
        }
    }
    ASSERT_NE(primary, 0u);

    // The finished volume of the run above serves as the older volume in the second half; the hash
    // tells later whether a cut run changed it at all.
    const std::string olderSum = SparseSha256Of(image);
    const std::string older = dir / "older.img";
    ASSERT_EQ(RunShellStdout("cp --sparse=always " + Quote(image) + " " + Quote(older), nullptr),
              0);
    const int64_t lastFormatWrite = int64_t(primary);
    // A limit of k lets writes 0 to k - 1 through. The last entry therefore passes everything up
    // to the alternative boot sector and stops exactly the primary one, the latest cut that must
    // still leave no volume.
    std::vector<int64_t> cuts = {0, 1, 2, 3, lastFormatWrite - 1, lastFormatWrite};
    // Fills the middle with about 24 cuts. With the primary at index 240 the step is 10 and the
    // cuts are 4, 14 and so on up to 234; for a short format the step stays at 1.
    for (int64_t k = 4; k < lastFormatWrite - 1; k += std::max<int64_t>(1, lastFormatWrite / 24)) {
        cuts.push_back(k);
    }
    for (const bool overOlder : {false, true}) {
        for (const int64_t k : cuts) {
            SCOPED_TRACE(std::string(overOlder ? "over an older volume" : "over zeros") +
                         ", cut at write " + std::to_string(k));
            // The image is set up again for each cut, because the run before left it half written.
            if (overOlder) {
                ASSERT_EQ(RunShellStdout("cp --sparse=always " + Quote(older) + " " + Quote(image),
                                         nullptr),
                          0);
            } else {
                ASSERT_TRUE(plat::testing::MakeSparseFile(image, bytes));
            }
            const auto r = formatCut(k, &cut);
            EXPECT_NE(r.first, api::kOk);
            EXPECT_TRUE(cut);
            // With a limit of 0 over the older volume nothing is written, so that volume is still
            // whole and its boot sector is rightly accepted. The boot check is skipped only when
            // the image is unchanged to the byte; once the first clearing is through, it applies.
            if (!(overOlder && SparseSha256Of(image) == olderSum)) {
                EXPECT_FALSE(BootAccepted(image, bytes, 512));
            }
        }
    }
}

// vozdfs formats an image with a label, a serial, the cluster size and the
// integrity option; refusals leave the image as it was; its cut ends the
// program with no volume left.
TEST(Refs3Format, VozdfsFormat) {
    TempDir dir;
    const std::string vozdfs = Quote(VOZDFS_PATH);
    const std::string image = dir / "vozdfs.img";
    std::string out;
    ASSERT_EQ(plat::testing::RunShell(vozdfs + " format " + Quote(image) +
                                          " 1000M --refs3 --cluster 65536 --integrity"
                                          " --label Daten --serial 0123456789abcdef",
                                      &out),
              0)
        << out;
    EXPECT_NE(out.find("REFS(3) format complete."), std::string::npos) << out;
    EXPECT_NE(out.find("Bytes per cluster   64K."), std::string::npos) << out;
    const std::vector<uint8_t> boot = plat::testing::ReadFileRange(image, 0, 512);
    ASSERT_EQ(boot.size(), 512u);
    EXPECT_EQ(U64(boot, 0x38), 0x0123456789abcdefu);
    // No sector size is given on the command line, and the count is in sectors of 512 bytes:
    // 1966080 of them for 960 MiB. The other 40 MiB of the 1000 MiB image stay outside the volume.
    EXPECT_EQ(U64(boot, 0x18) * 512, 960 * kMiB);
    EXPECT_EQ(plat::testing::ReadFileRange(image, 1000 * kMiB - 512, 512), boot);
    refs3_test::ExpectCheckerClean(image, 65536);

    // One request each for the size, the cluster size, the sector size, and the integrity option
    // together with the other file system. The file is 1 GiB in each case, so the first is refused
    // for the size asked for, not for the size of the file.
    for (const char* refused : {" 511M --refs3", " 1G --refs3 --cluster 8192",
                                " 1G --refs3 --sector 8192", " 1G --ntfs --integrity"}) {
        SCOPED_TRACE(refused);
        const std::string small = dir / "refused.img";
        ASSERT_TRUE(plat::testing::MakeSparseFile(small, 1024 * kMiB));
        const std::string before = SparseSha256Of(small);
        EXPECT_NE(plat::testing::RunShell(vozdfs + " format " + Quote(small) + refused, &out), 0);
        EXPECT_EQ(SparseSha256Of(small), before);
    }

    const std::string cut = dir / "cut.img";
    // The largest cut, 40, must still fall before the primary boot sector is written. If the
    // format came to need fewer writes than that, the values here would have to shrink with it.
    for (const int k : {1, 2, 5, 40}) {
        SCOPED_TRACE("cut after write " + std::to_string(k));
        ::unlink(cut.c_str());
        // Exit status 99 marks the cut itself, which keeps it apart from a finished format, with
        // status 0, and from a refusal with some other status.
        EXPECT_EQ(plat::testing::RunShell(vozdfs + " format " + Quote(cut) +
                                              " 512M --refs3 --cut-after " + std::to_string(k),
                                          &out),
                  99)
            << out;
        EXPECT_FALSE(BootAccepted(cut, 512 * kMiB, 512));
    }
}

}  // namespace
