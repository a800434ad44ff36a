#include "helper/recovery_disk.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cf/cf.h"

namespace {

using namespace plat;
using recovery::ConvertLine;

std::string Text(CFStringRef s) {
    const char* p = s ? CFStringGetCStringPtr(s, kCFStringEncodingUTF8) : nullptr;
    return p ? p : "";
}

std::string DescriptionOf(CFErrorRef error) {
    auto s = mcom::CFRef<CFStringRef>::Adopt(CFErrorCopyDescription(error));
    return Text(s.get());
}

struct Reported {
    std::optional<std::string> message;
    float percent;
    bool operator==(const Reported& o) const {
        return message == o.message && percent == o.percent;
    }
};

// Feeds `output` through a reader as a tool's standard output would come;
// what it reported and what it wrote as errors.
std::pair<std::vector<Reported>, std::string> Read(void (*reader)(int, const RecoveryProgress&,
                                                                  std::FILE*),
                                                   const std::string& output) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], output.data(), output.size()), ssize_t(output.size()));
    ::close(fds[1]);
    std::vector<Reported> reported;
    char* errorsText = nullptr;
    size_t errorsSize = 0;
    std::FILE* errors = ::open_memstream(&errorsText, &errorsSize);
    reader(
        fds[0],
        [&](const std::optional<std::string>& message, float percent) {
            reported.push_back({message, percent});
        },
        errors);
    std::fclose(errors);
    ::close(fds[0]);
    std::string written(errorsText, errorsSize);
    std::free(errorsText);
    return {reported, written};
}

TEST(RecoveryDiskParsers, AsrProgressLines) {
    struct Case {
        const char* line;
        std::optional<float> percent;
    } cases[] = {
        {"PINF\t42\t100", 42.0f},
        {"PINF\t42\t99", 42.0f},  // only the number counts
        {"PINF\t0\t100", 0.0f},
        {"PINF\t100\t100", 100.0f},
        {"PINF\t250\t100", 100.0f},  // never past the end
        {"PINFx", std::nullopt},
        {"PINF\t-1\t100", std::nullopt},  // no wrap to a huge percent
        {"PINF\t\t100", std::nullopt},
        {"PINF 42\t100", std::nullopt},
        {"PINF\t99999999999999999999\t100", std::nullopt},
        {"PSTT\t0\t100\tRestoring", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(recovery::asrProgress(c.line), c.percent) << c.line;
    }
}

TEST(RecoveryDiskParsers, AsrOutputGoesToProgressOrStandardError) {
    auto [reported, errors] =
        Read(recovery::readAsrOutput, "XSTA\tstart\t512\tasr\nPINF\t42\t100\nPINFx\nPINF\t43\t99");
    EXPECT_EQ(reported, (std::vector<Reported>{{std::nullopt, 42.0f}, {std::nullopt, 43.0f}}));
    EXPECT_EQ(errors, "asr: XSTA\tstart\t512\tasr\nasr: PINFx\n");
}

TEST(RecoveryDiskParsers, ConvertLines) {
    struct Case {
        const char* line;
        ConvertLine::Kind kind;
        float percent;
        const char* message;
    } cases[] = {
        {"PERCENT:12.500000", ConvertLine::Kind::kPercent, 12.5f, ""},
        {"PERCENT:-1.000000", ConvertLine::Kind::kPercent, 0.0f, ""},
        {"PERCENT:100.000000", ConvertLine::Kind::kPercent, 100.0f, ""},
        {"PERCENT:nan", ConvertLine::Kind::kOther, 0, ""},
        {"PERCENT:", ConvertLine::Kind::kOther, 0, ""},
        {"MESSAGE:Reading OS X Base System\xE2\x80\xA6", ConvertLine::Kind::kMessage, 0,
         "Reading OS X Base System\xE2\x80\xA6"},
        {"MESSAGE:", ConvertLine::Kind::kMessage, 0, ""},
        {"created: /tmp/x.dmg", ConvertLine::Kind::kOther, 0, ""},
        {"percent:5", ConvertLine::Kind::kOther, 0, ""},
    };
    for (const Case& c : cases) {
        const ConvertLine parsed = recovery::parseConvertLine(c.line);
        EXPECT_EQ(parsed.kind, c.kind) << c.line;
        EXPECT_EQ(parsed.percent, c.percent) << c.line;
        EXPECT_EQ(parsed.message, c.message) << c.line;
    }
}

TEST(RecoveryDiskParsers, ConvertOutputAndLongLines) {
    const std::string longLine(300, 'a');
    auto [reported, errors] =
        Read(recovery::readConvertOutput, "MESSAGE:Reading\nPERCENT:10.000000\nPERCENT:55.5\n" +
                                              longLine + "\ncreated: /x.dmg\n");
    EXPECT_EQ(reported,
              (std::vector<Reported>{
                  {std::string("Reading"), 0.0f}, {std::nullopt, 10.0f}, {std::nullopt, 55.5f}}));
    // A line past 255 characters comes in parts, as a line buffer reads it.
    EXPECT_EQ(errors, "hdiutil: " + std::string(255, 'a') + "\nhdiutil: " + std::string(45, 'a') +
                          "\nhdiutil: created: /x.dmg\n");
}

TEST(RecoveryDiskParsers, ToolFailureText) {
    EXPECT_EQ(recovery::toolFailureText("Attach image", ""),
              "Failed to Attach image: (unknown image error)");
    EXPECT_EQ(recovery::toolFailureText("Attach image", "\n"),
              "Failed to Attach image: (unknown image error)");
    EXPECT_EQ(recovery::toolFailureText("Convert Image", "hdiutil: convert failed - File exists\n"),
              "Failed to Convert Image: hdiutil: convert failed - File exists");
}

TEST(RecoveryDiskParsers, ResizeOnlyBelowOneHundredMiB) {
    const uint64_t media = 2147483648ull + 80 * 512;
    EXPECT_EQ(recovery::resizeArgument(0x6400000, media), std::nullopt);
    EXPECT_EQ(recovery::resizeArgument(0x7000000, media), std::nullopt);
    EXPECT_EQ(recovery::resizeArgument(0x63FFFFF, media),
              std::to_string((media + 0x6400000) / 512) + "b");
    EXPECT_EQ(recovery::resizeArgument(0, 1000), std::to_string((1000 + 0x6400000) / 512) + "b");
}

std::string InfoPlist(const std::string& images) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<plist version=\"1.0\"><dict><key>framework</key><string>simmac</string>"
           "<key>images</key><array>" +
           images + "</array></dict></plist>";
}

std::string ImageEntry(const std::string& path, const std::vector<std::string>& devices) {
    std::string entities;
    for (const std::string& d : devices) {
        entities += d.empty() ? "<dict><key>content-hint</key><string>x</string></dict>"
                              : "<dict><key>dev-entry</key><string>" + d + "</string></dict>";
    }
    return "<dict><key>image-path</key><string>" + path +
           "</string><key>system-entities</key><array>" + entities + "</array></dict>";
}

TEST(RecoveryDiskParsers, AttachedDevicesOfAnImage) {
    const std::string info =
        InfoPlist(ImageEntry("/Volumes/Other/BaseSystem.dmg", {"/dev/disk7", "/dev/disk7s1"}) +
                  ImageEntry("/Volumes/Recovery HD//com.apple.recovery.boot/./BaseSystem.dmg",
                             {"/dev/disk5", "", "/dev/disk5s1"}) +
                  ImageEntry("/Volumes/Recovery HD/com.apple.recovery.boot/BaseSystem.dmg",
                             {"/dev/disk6s1"}));
    // Every attachment of the same path, the last entity of each first.
    EXPECT_EQ(recovery::attachedDevices(
                  info, "/Volumes/Recovery HD/x/../com.apple.recovery.boot/BaseSystem.dmg"),
              (std::vector<std::string>{"/dev/disk5s1", "/dev/disk5", "/dev/disk6s1"}));
    EXPECT_TRUE(recovery::attachedDevices(info, "/Volumes/Else.dmg").empty());
    EXPECT_TRUE(recovery::attachedDevices("not a property list", "/x.dmg").empty());
    EXPECT_TRUE(recovery::attachedDevices(InfoPlist("<string>odd</string>"), "/x.dmg").empty());
}

TEST(RecoveryDiskParsers, BootConfigurationBootsTheCopy) {
    const std::string xml = recovery::bootConfiguration();
    auto data = mcom::CFRef<CFDataRef>::Adopt(
        CFDataCreate(nullptr, reinterpret_cast<const uint8_t*>(xml.data()), CFIndex(xml.size())));
    CFPropertyListFormat format{};
    auto plist = mcom::CFRef<CFPropertyListRef>::Adopt(
        CFPropertyListCreateWithData(nullptr, data.get(), 0, &format, nullptr));
    ASSERT_TRUE(plist);
    EXPECT_EQ(format, kCFPropertyListXMLFormat_v1_0);
    auto dict = static_cast<CFDictionaryRef>(plist.get());
    EXPECT_EQ(CFDictionaryGetCount(dict), 2);
    EXPECT_EQ(Text(static_cast<CFStringRef>(CFDictionaryGetValue(dict, CFSTR("Kernel Flags")))),
              "rp=file:///com.veridan-software.recovery/BaseSystem.dmg");
    EXPECT_EQ(Text(static_cast<CFStringRef>(CFDictionaryGetValue(dict, CFSTR("Kernel Cache")))),
              "\\System\\Library\\PrelinkedKernels\\prelinkedkernel");
}

TEST(RecoveryDiskFailures, ThreeFormsBecomeOneError) {
    CFErrorRef error = nullptr;
    EXPECT_FALSE(recovery::convertingFailures([] { throw recovery::TextFailure{"No system disk"}; },
                                              &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(Text(CFErrorGetDomain(error)), "RecoveryBuilder");
    EXPECT_EQ(CFErrorGetCode(error), 1);
    EXPECT_EQ(DescriptionOf(error), "No system disk");
    CFRelease(error);

    error = nullptr;
    EXPECT_FALSE(recovery::convertingFailures(
        [] { throw recovery::StatusFailure{int32_t(0xF8DA0006)}; }, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(Text(CFErrorGetDomain(error)), "NSOSStatusErrorDomain");
    EXPECT_EQ(CFErrorGetCode(error), int32_t(0xF8DA0006));
    auto info = mcom::CFRef<CFDictionaryRef>::Adopt(CFErrorCopyUserInfo(error));
    EXPECT_EQ(CFDictionaryGetCount(info.get()), 0);
    CFRelease(error);

    error = nullptr;
    EXPECT_FALSE(recovery::convertingFailures(
        [] { throw recovery::ErrorFailure{recovery::makeError("hdiutil", 1, "Failed to x: y")}; },
        &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(Text(CFErrorGetDomain(error)), "hdiutil");
    EXPECT_EQ(CFErrorGetCode(error), 1);
    EXPECT_EQ(DescriptionOf(error), "Failed to x: y");
    EXPECT_EQ(CFGetRetainCount(error), 1);
    CFRelease(error);

    // A hook that failed without an error object: failure, no error.
    error = reinterpret_cast<CFErrorRef>(CFSTR("stale"));
    EXPECT_FALSE(recovery::convertingFailures([] { throw recovery::ErrorFailure{}; }, &error));
    EXPECT_EQ(error, nullptr);

    // Success clears the error out; a null out is allowed.
    error = reinterpret_cast<CFErrorRef>(CFSTR("stale"));
    EXPECT_TRUE(recovery::convertingFailures([] {}, &error));
    EXPECT_EQ(error, nullptr);
    EXPECT_FALSE(recovery::convertingFailures([] { throw recovery::StatusFailure{5}; }, nullptr));

    // Anything else is not the builder's to catch.
    EXPECT_THROW(recovery::convertingFailures([] { throw std::runtime_error("x"); }, &error),
                 std::runtime_error);
}

}  // namespace
