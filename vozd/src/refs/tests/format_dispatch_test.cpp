// The ReFS 1.x row of the format dispatcher: a format through it, the
// minimum size in sectors, and requests refused before the device is
// trimmed or written.
#include <gtest/gtest.h>

#include <string>

#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "enginetest/message_sink.h"
#include "enginetest/mounted_volume.h"
#include "platform/testing/sha256.h"
#include "platform/testing/tools.h"
#include "vozd/src/facade/fs_dispatch.h"
#include "vozd/src/fs_records.h"
#include "vozd/src/fs_type_bits.h"
#include "vozd/src/refs/tests/volume_driver.h"

namespace {

using namespace VOZD;
using plat::testing::SparseSha256Of;
using plat::testing::TempDir;

constexpr uint64_t kGiB = uint64_t{1} << 30;

std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) {
        out += l + "\n";
    }
    return out;
}

// A part of a line is enough, so a caller can leave out the text around it.
bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& l : lines) {
        if (l.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Zero for sector and cluster leaves the choice to the format. A null message means that no
// message text is checked for that request.
struct Request {
    const char* what;
    uint16_t sector;
    uint32_t cluster;
    uint8_t serialLength;
    api::Result result;
    const char* message;
};

TEST(Refs1FormatDispatch, FormatsAndRefusesBeforeTrimming) {
    const Request requests[] = {
        {"the defaults", 0, 0, 0, api::kOk, "REFS(1) format complete."},
        {"4096-byte sectors and a serial", 4096, 0x10000, 8, api::kOk, "Bytes per sector    4K."},
        {"8192-byte sectors", 8192, 0x10000, 0, api::kErrInvalid,
         "REFS(1): Unsupported sector size 8192."},
        {"4 KiB clusters", 512, 0x1000, 0, api::kErrInvalid,
         "The required cluster 0x1000. Must be [0x10000 - 0x10000]."},
        {"an options type the format does not know", 512, 0x10000, 3, api::kErrInvalid, nullptr},
    };
    TempDir dir;
    // An empty string means that the walker can be run; otherwise it is the text reported at the
    // end.
    const std::string walker = volume_test::WalkerMissing();
    for (const Request& r : requests) {
        SCOPED_TRACE(r.what);
        const std::string image = dir / "dispatch.img";
        testing_services::EngineServices svc;
        testing_vol::FixedTime clock;
        testing_dev::MessageSink sink;
        testing_dev::FileDevice::Options o;
        o.size = kGiB;
        testing_dev::FileDevice device(image, o);
        ASSERT_TRUE(device.ok());
        // Without discard support, a count of zero trims would prove nothing about the order of
        // the checks.
        device.supportsDiscard = true;
        // Taken after the device is opened, so that the image is already there, and before the
        // format runs.
        const std::string before = SparseSha256Of(image);
        OptFormat options{};
        options.serialLength = r.serialLength;
        options.serial = 0xFEDCBA9876543210;
        const char label[] = "Disk";
        EXPECT_EQ(FormatFs(kFsRefs1, svc.mm, svc.strings, &device, &clock, &sink, svc.log, true,
                           r.sector, r.cluster, kNameUtf8, label, 4, &options, "test"),
                  r.result)
            << Joined(sink.messages);
        if (r.message != nullptr) {
            EXPECT_TRUE(Contains(sink.messages, r.message)) << Joined(sink.messages);
        }
        // The counters and the hash cover different slips: a write of the same bytes leaves the
        // hash alone but is counted.
        if (r.result != api::kOk) {
            EXPECT_EQ(device.discardCalls, 0u);
            EXPECT_EQ(device.writeCalls, 0u);
            EXPECT_EQ(SparseSha256Of(image), before);
        } else if (walker.empty()) {
            std::string out;
            EXPECT_EQ(volume_test::RunWalker(image, &out), 0) << out;
        }
    }
    // Reported after the loop, so the results, messages and refusals are checked even where the
    // walker is missing.
    if (!walker.empty()) {
        ORV_TOOL_MISSING(walker);
    }
}

TEST(Refs1FormatDispatch, MinimumSizeInSectors) {
    uint64_t sectors = 0;
    ASSERT_EQ(GetFsMinSize(kFsRefs1, 512, 0x10000, 0, 0, 0, &sectors), api::kOk);
    // Multiplication binds before the shift, so this is 512 << 20, or 536,870,912 bytes: 1,048,576
    // sectors of 512 bytes here and 131,072 of 4096 below.
    EXPECT_EQ(sectors * 512, 512 * uint64_t{1} << 20);
    ASSERT_EQ(GetFsMinSize(kFsRefs1, 4096, 0x10000, 0, 0, 0, &sectors), api::kOk);
    EXPECT_EQ(sectors * 4096, 512 * uint64_t{1} << 20);
    // A volume holding anything cannot be made smaller.
    EXPECT_EQ(GetFsMinSize(kFsRefs1, 512, 0x10000, 100, 3, 1, &sectors), api::kErrNotSupported);
    t_FormatParams params{};
    EXPECT_TRUE(GetFsFormatParameters(kFsRefs1, kGiB / 512, 512, nullptr, nullptr, &params));
    // 64 KiB is the one cluster size on offer, in line with the refusal of 4 KiB in the test
    // above.
    EXPECT_EQ(params.allowedSizes, 0x10000u);
}

}  // namespace
