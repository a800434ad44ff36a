/*
 * Exercises the recovery disk builder in layers, from the parsing of tool output up to whole
 * builds on a simulated Mac. The parser and failure tests work on literal text and thrown values
 * alone. Above them, `RecoveryMachine` lays out a machine folder whose disk images are gzipped tar
 * archives, and JSON files under `run/` decide how disks and tools answer, so a test must write
 * them before the call they should affect. `RecoveryBuild` adds a hook and collects progress,
 * error and hook roots from `buildRecoveryDisk` into one `Outcome`. Results are then checked in
 * three places: the files of the media volume, the log of disk requests and the log of tool runs.
 */
#include "helper/recovery_disk.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cf/cf.h"
#include "diskarb/diskarb.h"
#include "simmac/machine_root.h"
#include "testing/sample_machine.h"
#include "testing/test_machine.h"
#include "testing/tools.h"
#include "tools/boot_record.h"
#include "tools/tools.h"
#include "volumes/volumes.h"

namespace {

using namespace plat;
using recovery::ConvertLine;

// Null and a string without a directly readable UTF-8 buffer both give "", because
// `CFStringGetCStringPtr` may answer null even for a valid string. An unexpected "" in a failed
// check can therefore mean either.
std::string Text(CFStringRef s) {
    const char* p = s ? CFStringGetCStringPtr(s, kCFStringEncodingUTF8) : nullptr;
    return p ? p : "";
}

// The copied description is owned here and released on return. `Text` has by then copied the
// characters into a `std::string`, so nothing points into the released object.
std::string DescriptionOf(CFErrorRef error) {
    auto s = mcom::CFRef<CFStringRef>::Adopt(CFErrorCopyDescription(error));
    return Text(s.get());
}

// One call of a progress callback. A missing message marks a percent-only report and differs from
// an empty message. Percents are compared exactly, so expected values should be ones a float holds
// precisely, such as 12.5 or 55.5.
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
    // The whole text is written before the reader starts, so it must fit into the pipe's buffer; a
    // larger text would block `write` with nobody reading. Closing the write end gives the reader
    // its end of file, without which it would wait for more.
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], output.data(), output.size()), ssize_t(output.size()));
    ::close(fds[1]);
    std::vector<Reported> reported;
    char* errorsText = nullptr;
    size_t errorsSize = 0;
    // The stream allocates and grows the buffer itself. `errorsText` and `errorsSize` are only
    // dependable after a flush or close.
    std::FILE* errors = ::open_memstream(&errorsText, &errorsSize);
    reader(
        fds[0],
        [&](const std::optional<std::string>& message, float percent) {
            reported.push_back({message, percent});
        },
        errors);
    // Closing comes before the buffer is read, since it settles the final pointer and size. The
    // buffer then belongs to this function, which copies it with its explicit length and frees it.
    std::fclose(errors);
    ::close(fds[0]);
    std::string written(errorsText, errorsSize);
    std::free(errorsText);
    return {reported, written};
}

TEST(RecoveryDiskParsers, AsrProgressLines) {
    // The number must stand between tabs right after `PINF` and be a plain non-negative integer.
    // 250 is capped to 100, while the twenty-digit value, too large for 64 bits, is rejected
    // instead of capped. No percent means that the line is not progress at all, which is different
    // from a progress of 0.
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
    // The last line has no newline and must still be reported as 43. The two lines that are not
    // progress go to the error stream in their order, each with the tool's name in front.
    auto [reported, errors] =
        Read(recovery::readAsrOutput, "XSTA\tstart\t512\tasr\nPINF\t42\t100\nPINFx\nPINF\t43\t99");
    EXPECT_EQ(reported, (std::vector<Reported>{{std::nullopt, 42.0f}, {std::nullopt, 43.0f}}));
    EXPECT_EQ(errors, "asr: XSTA\tstart\t512\tasr\nasr: PINFx\n");
}

TEST(RecoveryDiskParsers, ConvertLines) {
    // Out-of-range numbers stay percent lines and are clamped, so -1 becomes 0, but text that
    // gives no usable number (`nan` or nothing) turns the line into `kOther`. An empty message is
    // still a message. Prefixes are case-sensitive, as `percent:5` shows, and the multi-byte
    // character at the end of the message must come through unchanged.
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
    // All three fields are checked for each kind, so the ones a kind does not use must be 0 and
    // empty, not left unset.
    for (const Case& c : cases) {
        const ConvertLine parsed = recovery::parseConvertLine(c.line);
        EXPECT_EQ(parsed.kind, c.kind) << c.line;
        EXPECT_EQ(parsed.percent, c.percent) << c.line;
        EXPECT_EQ(parsed.message, c.message) << c.line;
    }
}

TEST(RecoveryDiskParsers, ConvertOutputAndLongLines) {
    // Chosen to exceed one 255-character part: 300 characters come out as 255 and then 45, each
    // part with its own prefix and newline.
    const std::string longLine(300, 'a');
    auto [reported, errors] =
        Read(recovery::readConvertOutput, "MESSAGE:Reading\nPERCENT:10.000000\nPERCENT:55.5\n" +
                                              longLine + "\ncreated: /x.dmg\n");
    // A message report carries percent 0, so a callback that shows percents must look at the
    // message first or its bar would jump back to the start.
    EXPECT_EQ(reported,
              (std::vector<Reported>{
                  {std::string("Reading"), 0.0f}, {std::nullopt, 10.0f}, {std::nullopt, 55.5f}}));
    // A line past 255 characters comes in parts, as a line buffer reads it.
    EXPECT_EQ(errors, "hdiutil: " + std::string(255, 'a') + "\nhdiutil: " + std::string(45, 'a') +
                          "\nhdiutil: created: /x.dmg\n");
}

// Text that is empty or only a newline gets the placeholder, and a trailing newline is cut from
// real text so that the description stays on one line.
TEST(RecoveryDiskParsers, ToolFailureText) {
    EXPECT_EQ(recovery::toolFailureText("Attach image", ""),
              "Failed to Attach image: (unknown image error)");
    EXPECT_EQ(recovery::toolFailureText("Attach image", "\n"),
              "Failed to Attach image: (unknown image error)");
    EXPECT_EQ(recovery::toolFailureText("Convert Image", "hdiutil: convert failed - File exists\n"),
              "Failed to Convert Image: hdiutil: convert failed - File exists");
}

TEST(RecoveryDiskParsers, ResizeOnlyBelowOneHundredMiB) {
    // 0x6400000 is 104857600 bytes, or 100 MiB. Exactly that much free space needs no resize; one
    // byte less does. The new size is the media size plus a full 100 MiB, whatever is already
    // free: 2147524608 + 104857600 = 2252382208 bytes, which is 4399184 sectors of 512 bytes and
    // gives "4399184b".
    const uint64_t media = 2147483648ull + 80 * 512;
    EXPECT_EQ(recovery::resizeArgument(0x6400000, media), std::nullopt);
    EXPECT_EQ(recovery::resizeArgument(0x7000000, media), std::nullopt);
    EXPECT_EQ(recovery::resizeArgument(0x63FFFFF, media),
              std::to_string((media + 0x6400000) / 512) + "b");
    // The division rounds down: 104858600 / 512 is 204801.95, so the argument is "204801b".
    EXPECT_EQ(recovery::resizeArgument(0, 1000), std::to_string((1000 + 0x6400000) / 512) + "b");
}

// Wraps image entries in the shape of `hdiutil info -plist`. The text is inserted unescaped, so
// callers must pass valid XML.
std::string InfoPlist(const std::string& images) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<plist version=\"1.0\"><dict><key>framework</key><string>simmac</string>"
           "<key>images</key><array>" +
           images + "</array></dict></plist>";
}

// An empty string in `devices` makes an entity without a `dev-entry`, as a partition map entry
// with no device would appear. The parser has to skip it instead of answering an empty device
// name.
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
    // Paths are compared after normalizing: `//`, `/./` and `x/../` all lead to the same image
    // here, while the disk7 image has the same file name in another folder and must not match. The
    // second entry's entities disk5, nameless, disk5s1 come back as disk5s1, disk5, and then the
    // third entry adds disk6s1. Reversing puts a volume ahead of the disk that contains it.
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
    // No match, unreadable text and an entry of the wrong type all give an empty list, so callers
    // see "not attached" in each case and get no failure.
    EXPECT_TRUE(recovery::attachedDevices(info, "/Volumes/Else.dmg").empty());
    EXPECT_TRUE(recovery::attachedDevices("not a property list", "/x.dmg").empty());
    EXPECT_TRUE(recovery::attachedDevices(InfoPlist("<string>odd</string>"), "/x.dmg").empty());
}

TEST(RecoveryDiskParsers, BootConfigurationBootsTheCopy) {
    const std::string xml = recovery::bootConfiguration();
    auto data = mcom::CFRef<CFDataRef>::Adopt(
        CFDataCreate(nullptr, reinterpret_cast<const uint8_t*>(xml.data()), CFIndex(xml.size())));
    // The configuration is parsed back instead of compared as text, which proves that it is
    // well-formed and lets its layout change freely. The format check still pins it to XML,
    // because the parser would accept a binary list too.
    CFPropertyListFormat format{};
    auto plist = mcom::CFRef<CFPropertyListRef>::Adopt(
        CFPropertyListCreateWithData(nullptr, data.get(), 0, &format, nullptr));
    ASSERT_TRUE(plist);
    EXPECT_EQ(format, kCFPropertyListXMLFormat_v1_0);
    auto dict = static_cast<CFDictionaryRef>(plist.get());
    // An exact count, so a key added to the configuration has to be added here as well.
    EXPECT_EQ(CFDictionaryGetCount(dict), 2);
    // This path must match the place where a build puts the compressed copy on the media,
    // `com.veridan-software.recovery/BaseSystem.dmg`. Changing one without the other would leave
    // the kernel flags pointing at no image.
    EXPECT_EQ(Text(static_cast<CFStringRef>(CFDictionaryGetValue(dict, CFSTR("Kernel Flags")))),
              "rp=file:///com.veridan-software.recovery/BaseSystem.dmg");
    // The path uses backslashes as separators; each pair in the literal is one character.
    EXPECT_EQ(Text(static_cast<CFStringRef>(CFDictionaryGetValue(dict, CFSTR("Kernel Cache")))),
              "\\System\\Library\\PrelinkedKernels\\prelinkedkernel");
}

TEST(RecoveryDiskFailures, ThreeFormsBecomeOneError) {
    // `convertingFailures` hands the caller an error that the caller owns, hence the `CFRelease`
    // after each group of checks. A text failure becomes code 1 in the builder's own domain, with
    // the text as its description.
    CFErrorRef error = nullptr;
    EXPECT_FALSE(recovery::convertingFailures([] { throw recovery::TextFailure{"No system disk"}; },
                                              &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(Text(CFErrorGetDomain(error)), "RecoveryBuilder");
    EXPECT_EQ(CFErrorGetCode(error), 1);
    EXPECT_EQ(DescriptionOf(error), "No system disk");
    CFRelease(error);

    error = nullptr;
    // 0xF8DA0006 does not fit a positive `int32_t`, so the cast makes it -119930874. The code in
    // the error must keep that sign; widening it as an unsigned value would give a different
    // number.
    EXPECT_FALSE(recovery::convertingFailures(
        [] { throw recovery::StatusFailure{int32_t(0xF8DA0006)}; }, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(Text(CFErrorGetDomain(error)), "NSOSStatusErrorDomain");
    EXPECT_EQ(CFErrorGetCode(error), int32_t(0xF8DA0006));
    auto info = mcom::CFRef<CFDictionaryRef>::Adopt(CFErrorCopyUserInfo(error));
    // A bare status has no text to offer, so the user info is left empty instead of holding an
    // invented description.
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
    // One reference shows that ownership moved from the exception to the caller. An additional
    // retain on the way would leak the error after the single release below.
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
    // Without a place for the error, the result alone still tells failure from success.
    EXPECT_FALSE(recovery::convertingFailures([] { throw recovery::StatusFailure{5}; }, nullptr));

    // Anything else is not the builder's to catch.
    EXPECT_THROW(recovery::convertingFailures([] { throw std::runtime_error("x"); }, &error),
                 std::runtime_error);
}

// ---- over the simulated Mac --------------------------------------------------

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::TestMachine;

// A Mac running from disk0s1 whose Apple boot partition disk0s2 ("Recovery
// HD") holds BaseSystem.dmg, and an external disk1 prepared for media: an
// EFI partition, then an empty HFS+ volume disk1s2.
class RecoveryMachine : public ::testing::Test {
protected:
    // The machine must exist before anything else, since disks, files and the session all depend
    // on it. A failed assertion here leaves only this function.
    void SetUp() override {
        ORV_REQUIRE_TOOL("sgdisk", "truncate", "tar", "gzip");
        m_mac = std::make_unique<TestMachine>();
        m_mac->WriteSystem(0, "disk0s1");
        std::string why;
        ASSERT_TRUE(m_mac->AddGptDisk(
            0, 128, {{"AF00", 64, "Macintosh HD"}, {"AB00", 0, "Recovery HD"}}, &why))
            << why;
        ASSERT_TRUE(
            m_mac->AddGptDisk(1, 160, {{"EF00", 32, "EFI"}, {"AF00", 0, "Veridan LarkSpan"}}, &why))
            << why;
        // Marks disk1 as an external, removable USB disk, which is what makes it plausible as
        // media.
        m_mac->WriteFile("disks/disk1.json",
                         "{\"internal\": false, \"removable\": true, \"protocol\": \"USB\"}\n");
        // Written straight into the folder behind disk0s2, so the volume has its content although
        // nothing has mounted it.
        MakeBaseSystem("volumes/disk0s2/com.apple.recovery.boot/BaseSystem.dmg", kKernelCache);
        // Only the running system is mounted.
        m_mac->WriteFile("run/mounts.json", "{\"disk0s1\": \"/\"}\n");
        m_session = mcom::CFRef<DASessionRef>::Adopt(DASessionCreate(nullptr));
        ASSERT_TRUE(m_session);
        // The request log is shared by everything in the process, so entries from earlier work are
        // dropped before the test body starts.
        da::ClearRequests();
    }

    // Has no leading slash, so it can be appended to a host folder, a mount point or a volume
    // folder and also serves as a member name in an archive listing.
    static constexpr const char* kKernelCache = "System/Library/PrelinkedKernels/prelinkedkernel";

    // A compressed image of a recovery system below the machine folder,
    // with its kernel cache at `cachePath` (none when empty).
    void MakeBaseSystem(const std::string& relative, const std::string& cachePath) {
        TempDirHolder src;
        const std::string dir = src.dir.path();
        // The descriptor gives the volume a size of 67108864 bytes, or 64 MiB. That can never
        // offer 100 MiB of free space, so a writable copy of this image always has to grow.
        WriteHost(dir + "/.simmac-volume",
                  "{\"name\": \"OS X Base System\", \"size\": 67108864}\n");
        // Only top-level names are packed, so a kernel cache reaches the image only if `cachePath`
        // lies below one of them, as `kKernelCache` does below `System`.
        std::vector<std::string> members = {".simmac-volume", "System"};
        if (!cachePath.empty()) {
            WriteHost(dir + "/" + cachePath, "kernel cache of the recovery system\n");
        }
        WriteHost(dir + "/System/Library/CoreServices/boot.efi", "boot loader\n");
        WriteHost(dir + "/System/Library/CoreServices/PlatformSupport.plist", "<plist/>\n");
        WriteHost(dir + "/System/Library/CoreServices/SystemVersion.plist", "<plist/>\n");
        WriteHost(dir + "/Applications/Utilities/Utilities.app/Contents/Info.plist", "<plist/>\n");
        members.push_back("Applications");
        const std::string image = m_mac->path() + "/" + relative;
        // Everything up to the last slash is the folder. `tar -czf` then replaces an image that is
        // already there, which lets a test swap the recovery system for another one.
        RunShell("mkdir -p " + Quote(image.substr(0, image.rfind('/'))));
        std::string command = "tar -czf " + Quote(image) + " -C " + Quote(dir);
        for (const std::string& member : members) {
            command += " " + Quote(member);
        }
        std::string out;
        ASSERT_EQ(RunShell(command, &out), 0) << out;
    }

    struct TempDirHolder {
        plat::testing::TempDir dir;
    };

    // Works on host paths and makes the parent folders first. `path` needs at least one slash,
    // because the part before the last one is taken as the folder. The assertion on opening ends
    // this helper but not the test that called it.
    static void WriteHost(const std::string& path, const std::string& text) {
        RunShell("mkdir -p " + Quote(path.substr(0, path.rfind('/'))));
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr) << path;
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }

    // The builder answers paths as the Mac sees them, such as `/Volumes/...`. Plain `stat` or
    // `fopen` needs them translated into the machine folder first.
    std::string Host(const std::string& macPath) const { return simmac::HostPath(macPath); }

    // Declared before the session, so it is destroyed after it and the machine outlives every use
    // of the session.
    std::unique_ptr<TestMachine> m_mac;
    mcom::CFRef<DASessionRef> m_session;
};

// Runs `body` and answers the status it threw, or 0.
int32_t StatusOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const recovery::StatusFailure& failure) {
        return failure.status;
    }
    return 0;
}

TEST_F(RecoveryMachine, RecoveryVolumeFromDiskManagementOrTheRegistry) {
    // The plain road runs first because `run/diskmgmt.json`, once written, stays for the rest of
    // the test. Naming the method as missing is what sends the search to the registry, and both
    // roads must find the same volume.
    for (bool registry : {false, true}) {
        SCOPED_TRACE(registry ? "registry search" : "DiskManagement");
        if (registry) {
            m_mac->WriteFile("run/diskmgmt.json",
                             "{\"missing\": [\"copyRecoveryDiskForDisk:error:\"]}\n");
        }
        {
            // The inner block ends the life of `recovery` before the mount point is checked again;
            // without it the volume would still be held and mounted there.
            recovery::Disk recovery = recovery::findRecoveryVolume(m_session.get());
            EXPECT_STREQ(DADiskGetBSDName(recovery.disk()), "disk0s2");
            const std::string image = recovery::recoveryImageURL(m_session.get(), recovery);
            EXPECT_EQ(image, "/Volumes/Recovery HD/com.apple.recovery.boot/BaseSystem.dmg");
            EXPECT_TRUE(volumes::MountPoint("disk0s2").has_value());
            // Mounted hidden from the Finder.
            bool sawMount = false;
            for (const da::Request& r : da::Requests()) {
                if (r.operation == "mount" && r.bsd_name == "disk0s2") {
                    sawMount = true;
                    EXPECT_EQ(r.arguments, std::vector<std::string>{"nobrowse"});
                }
            }
            EXPECT_TRUE(sawMount);
        }
        // The builder mounted it, so releasing it unmounts it again.
        EXPECT_FALSE(volumes::MountPoint("disk0s2").has_value());
    }
}

TEST_F(RecoveryMachine, NoRecoveryVolume) {
    // Both roads are closed: no folder for the registry search to recognize, and no DiskManagement
    // method to ask. The failure then has to be the builder's own text error, not a status.
    RunShell("rm -rf " + Quote(m_mac->path() + "/volumes/disk0s2/com.apple.recovery.boot"));
    m_mac->WriteFile("run/diskmgmt.json", "{\"missing\": [\"copyRecoveryDiskForDisk:error:\"]}\n");
    CFErrorRef error = nullptr;
    EXPECT_FALSE(recovery::convertingFailures(
        [&] { recovery::findRecoveryVolume(m_session.get()); }, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(Text(CFErrorGetDomain(error)), "RecoveryBuilder");
    CFRelease(error);
    // The candidate that was mounted to look is unmounted again.
    EXPECT_FALSE(volumes::MountPoint("disk0s2").has_value());

    // DiskManagement's own answer is what fails the search when it has one.
    m_mac->WriteFile("run/diskmgmt.json", "{\"errors\": {\"copyRecoveryDiskForDisk\": -69808}}\n");
    // The status arrives unchanged, and the search does not fall back to the registry when
    // DiskManagement answers with an error. Only a missing method leads there.
    EXPECT_EQ(StatusOf([&] { recovery::findRecoveryVolume(m_session.get()); }), -69808);
}

TEST_F(RecoveryMachine, ImageUnderTheSystemVolumeUUID) {
    const std::string uuid = "3D1B52E6-0C2A-4E6B-9F0E-6A8C2D4B1F70";
    RunShell("rm -rf " + Quote(m_mac->path() + "/volumes/disk0s2/com.apple.recovery.boot"));
    MakeBaseSystem("volumes/disk0s2/" + uuid + "/BaseSystem.dmg", kKernelCache);
    recovery::Disk recovery = recovery::findRecoveryVolume(m_session.get());
    const std::string usual = "/Volumes/Recovery HD/com.apple.recovery.boot/BaseSystem.dmg";
    // Without a UUID of the system volume the usual path is answered.
    EXPECT_EQ(recovery::recoveryImageURL(m_session.get(), recovery), usual);
    // With one, the folder named by it; a text that is no UUID is not a path.
    struct Case {
        std::string uuid;
        std::string image;
    } cases[] = {
        {uuid, "/Volumes/Recovery HD/" + uuid + "/BaseSystem.dmg"},
        {"..", usual},
        {"../../../../etc/passwd-0000-0000-000000000000", usual},
        {"3D1B52E6-0C2A-4E6B-9F0E-6A8C2D4B1F7", usual},
    };
    for (const Case& c : cases) {
        m_mac->WriteFile("run/volumes.json", "{\"disk0s1\": {\"uuid\": \"" + c.uuid + "\"}}\n");
        EXPECT_EQ(recovery::recoveryImageURL(m_session.get(), recovery), c.image) << c.uuid;
    }
    // Usual image gone, UUID image there: it is the one attached.
    m_mac->WriteFile("run/volumes.json", "{\"disk0s1\": {\"uuid\": \"" + uuid + "\"}}\n");
    const std::string image = recovery::recoveryImageURL(m_session.get(), recovery);
    recovery::Disk attached = recovery::Image::attach(m_session.get(), image, true);
    struct stat st {};
    // Finding the kernel cache below the mount point proves that the image was really attached and
    // mounted, not merely named.
    EXPECT_EQ(::stat((Host(attached.mount()) + "/" + kKernelCache).c_str(), &st), 0);
    attached.detach();
}

TEST_F(RecoveryMachine, RefusedOperationsThrowTheDissentersStatus) {
    // Refuses one operation on one volume. The status must reach the caller as it is, and
    // `mountPath` must stay empty after the refusal.
    m_mac->WriteFile("run/diskarb.json", "{\"dissent\": {\"mount:disk1s2\": \"0xF8DA0008\"}}\n");
    {
        recovery::Disk target = recovery::Disk::fromBSDName(m_session.get(), "disk1s2");
        EXPECT_EQ(StatusOf([&] { target.mount(); }), int32_t(0xF8DA0008));
        EXPECT_TRUE(target.mountPath().empty());
    }
    // An unknown device already fails when its `Disk` is made, before any operation on it.
    EXPECT_EQ(StatusOf([&] { recovery::Disk::fromBSDName(m_session.get(), "disk9s1"); }),
              int32_t(0xF8DA0006));

    // A device's own Disk is never unmounted on release.
    m_mac->WriteFile("run/diskarb.json", "{}\n");
    {
        recovery::Disk target = recovery::Disk::fromBSDName(m_session.get(), "disk1s2");
        EXPECT_FALSE(target.mount().empty());
        // Stays false even though `mount` has just mounted the volume: a `Disk` made from a device
        // name does not take on the duty to unmount. The volume found by `findRecoveryVolume`
        // behaves the other way and is unmounted on release.
        EXPECT_FALSE(target.wasMounted());
    }
    EXPECT_TRUE(volumes::MountPoint("disk1s2").has_value());
}

TEST_F(RecoveryMachine, EjectRetriesUntilTheDiskLetsGo) {
    recovery::Disk target = recovery::Disk::fromBSDName(m_session.get(), "disk1s2");
    // Mounted first, so that there is something for the unmounts to work on.
    target.mount();
    // Busy for two unmounts, then it goes.
    m_mac->WriteFile("run/diskarb.json", "{\"busy\": {\"disk1s2\": {\"refusals\": 2}}}\n");
    da::ClearRequests();
    recovery::ejectWithRetry(m_session.get(), target.disk());
    int unmounts = 0;
    int ejects = 0;
    for (const da::Request& r : da::Requests()) {
        if (r.operation == "unmount") {
            ++unmounts;
            // The caller passed the volume disk1s2, but the requests must name its whole disk with
            // the whole-disk option, so that the EFI partition beside it is let go too.
            EXPECT_EQ(r.bsd_name, "disk1");  // the whole disk
            EXPECT_NE(r.options & kDADiskUnmountOptionWhole, 0u);
        }
        ejects += r.operation == "eject";
    }
    // Two refused attempts and the one that succeeds. The eject follows only once, after the
    // unmount has gone through.
    EXPECT_EQ(unmounts, 3);
    EXPECT_EQ(ejects, 1);
    // An ejected disk is gone, so looking up its volume fails like an unknown device.
    EXPECT_EQ(StatusOf([&] { recovery::Disk::fromBSDName(m_session.get(), "disk1s2"); }),
              int32_t(0xF8DA0006));
}

TEST_F(RecoveryMachine, TemporaryFoldersArePrivateAndUnique) {
    const std::string a = recovery::makeTemporaryFolder(".rb");
    const std::string b = recovery::makeTemporaryFolder(".rb");
    EXPECT_NE(a, b);
    for (const std::string& folder : {a, b}) {
        // The last slash must be the one that starts `/.rb-`, so the folder's own name carries the
        // prefix. If the prefix is missing, the expected value is `npos`, which a path containing
        // a slash cannot equal.
        EXPECT_EQ(folder.rfind('/'), folder.find("/.rb-") == std::string::npos
                                         ? std::string::npos
                                         : folder.find("/.rb-"));
        struct stat st {};
        ASSERT_EQ(::stat(Host(folder).c_str(), &st), 0) << folder;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // Only the owner may list or enter the folder.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // Below the machine, not on the host's own /tmp.
        EXPECT_EQ(Host(folder).rfind(m_mac->path(), 0), 0u) << Host(folder);
        RunShell("rm -rf " + Quote(Host(folder)));
    }
}

// ---- whole builds over the stand-ins ------------------------------------------

std::string ReadHostFile(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        return "(missing)";
    }
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
        text.append(buffer, n);
    }
    std::fclose(f);
    return text;
}

// The argument lists of the runs of one stand-in tool, from run/tools.log.
std::vector<std::vector<std::string>> RunsOf(const std::string& tool) {
    std::vector<std::vector<std::string>> runs;
    for (std::vector<std::string>& run : tools::Runs()) {
        if (!run.empty() && run[0].size() >= tool.size() &&
            run[0].compare(run[0].size() - tool.size(), tool.size(), tool) == 0) {
            run.erase(run.begin());
            runs.push_back(std::move(run));
        }
    }
    return runs;
}

class RecoveryBuild : public RecoveryMachine {
protected:
    // `error` owns its object and is null both on success and after a failure that came without an
    // error, so `ok` has to be checked separately.
    struct Outcome {
        bool ok = false;
        mcom::CFRef<CFErrorRef> error;
        std::vector<Reported> progress;
        std::vector<std::string> hookRoots;
    };

    // A hook that puts one file into the recovery system, or fails.
    Outcome Build(bool asr, bool hookFails = false, bool hookGivesError = false) {
        Outcome o;
        // Starts as a non-null value that is no error. If a build forgot to set the out parameter,
        // `o.error` would be non-null and the checks for "no error" would fail.
        CFErrorRef error = reinterpret_cast<CFErrorRef>(CFSTR("unset"));
        o.ok = recovery::buildRecoveryDisk(
            "disk1s2",
            [&](const std::optional<std::string>& message, float percent) {
                o.progress.push_back({message, percent});
            },
            [&](const std::string& root, CFErrorRef* hookError) {
                // Recorded before anything can fail, so the number of entries is the number of
                // hook calls. The file is written even when the hook is about to report a failure.
                o.hookRoots.push_back(root);
                WriteHost(Host(root) + "/Applications/Veridan LarkSpan.app/Contents/Info.plist",
                          "<plist>the application</plist>\n");
                // Independent of the return value: with `hookGivesError` alone, the hook returns
                // true but leaves an error, and the build is still expected to fail with it.
                // `release` gives up this side's reference, so the error passes to the builder.
                if (hookGivesError) {
                    *hookError =
                        recovery::makeError("NSCocoaErrorDomain", 640, "no room").release();
                }
                return !hookFails;
            },
            &error, asr);
        // Takes over the reference that the builder handed out, so tests need no release of their
        // own.
        o.error = mcom::CFRef<CFErrorRef>::Adopt(error);
        return o;
    }

    // The files of the media volume disk1s2, wherever it is mounted.
    std::string Media(const std::string& relative) const {
        return m_mac->path() + "/volumes/disk1s2/" + relative;
    }

    std::string Source(const std::string& relative) const {
        return m_source.dir.path() + "/" + relative;
    }

    // The recovery image unpacked, to compare with.
    void Unpack() {
        std::string out;
        ASSERT_EQ(RunShell("tar -xzf " +
                               Quote(m_mac->path() +
                                     "/volumes/disk0s2/com.apple.recovery.boot/BaseSystem.dmg") +
                               " -C " + Quote(m_source.dir.path()),
                           &out),
                  0)
            << out;
    }

    // No image is left attached, no staging or work folder left behind.
    void ExpectCleanedUp() {
        std::string info;
        CFErrorRef error = nullptr;
        // `runHdiutilCapturing` reports trouble by throwing. Converting that into an error keeps
        // the remaining cleanup checks running and puts its description into the test's output.
        EXPECT_TRUE(recovery::convertingFailures(
            [&] {
                info = recovery::runHdiutilCapturing({"info", "-plist"}, "info");
            },
            &error));
        if (error) {
            ADD_FAILURE() << DescriptionOf(error);
            CFRelease(error);
        }
        EXPECT_EQ(info.find("image-path"), std::string::npos) << info;
        std::string left;
        // Searches the entire root of the machine for the prefix that the builder's temporary
        // folders carry, so a leftover is found wherever it was made.
        RunShell("find " + Quote(m_mac->path() + "/root") + " -name '.rb-*'", &left);
        EXPECT_EQ(left, "");
        // The recovery volume the builder mounted is unmounted again.
        EXPECT_FALSE(volumes::MountPoint("disk0s2").has_value());
    }

    TempDirHolder m_source;
};

TEST_F(RecoveryBuild, ConvertedCopyWithBootFilesAndBless) {
    Unpack();
    Outcome o = Build(false);
    ASSERT_TRUE(o.ok) << (o.error ? DescriptionOf(o.error.get()) : "no error");
    EXPECT_FALSE(o.error);

    // The hook ran once, on the attached writable copy, not on the media.
    ASSERT_EQ(o.hookRoots.size(), 1u);
    // Only the start is compared, which also accepts a mount point with something added to the
    // volume's name.
    EXPECT_EQ(o.hookRoots[0].rfind("/Volumes/OS X Base System", 0), 0u) << o.hookRoots[0];

    // The kernel cache and the boot files, equal to their sources.
    EXPECT_EQ(ReadHostFile(Media("System/Library/PrelinkedKernels/prelinkedkernel")),
              ReadHostFile(Source(kKernelCache)));
    for (const char* file : recovery::kBootFiles) {
        EXPECT_EQ(ReadHostFile(Media(std::string("System/Library/CoreServices/") + file)),
                  ReadHostFile(Source(std::string("System/Library/CoreServices/") + file)))
            << file;
    }
    // Compared byte for byte with the generator's answer; what that answer means is checked by the
    // test that parses it.
    EXPECT_EQ(ReadHostFile(Media("Library/Preferences/SystemConfiguration/com.apple.Boot.plist")),
              recovery::bootConfiguration());

    // The compressed copy holds the recovery system and the hook's file.
    const std::string image = Media("com.veridan-software.recovery/BaseSystem.dmg");
    std::string listing;
    ASSERT_EQ(RunShell("tar -tzf " + Quote(image), &listing), 0) << listing;
    // The volume's descriptor must be the first member of the archive, not just somewhere in it.
    EXPECT_EQ(listing.rfind(".simmac-volume\n", 0), 0u) << listing;
    for (const char* member : {"Applications/Veridan LarkSpan.app/Contents/Info.plist",
                               "System/Library/CoreServices/boot.efi", kKernelCache}) {
        EXPECT_NE(listing.find(member), std::string::npos) << member << " in " << listing;
    }
    std::string app;
    RunShell(
        "tar -xzOf " + Quote(image) + " 'Applications/Veridan LarkSpan.app/Contents/Info.plist'",
        &app);
    EXPECT_EQ(app, "<plist>the application</plist>\n");
    // The small copy was grown before the hook filled it.
    std::string volume;
    RunShell("tar -xzOf " + Quote(image) + " .simmac-volume", &volume);
    // The descriptor holds the volume's size, so the old figure of 64 MiB disappears once the copy
    // has grown.
    EXPECT_EQ(volume.find("67108864"), std::string::npos) << volume;

    // Blessed: the media's CoreServices folder, labelled with its name.
    auto boot = tools::ReadBootRecord();
    ASSERT_TRUE(boot.has_value());
    // The record must name the volume, its label and the folder on the media; a bless of the
    // attached copy would show another device and mount point here.
    EXPECT_EQ(boot->device, "disk1s2");
    EXPECT_EQ(boot->label, "Veridan LarkSpan");
    EXPECT_EQ(boot->folder, "/Volumes/Veridan LarkSpan/System/Library/CoreServices");

    // Progress of both conversions reached their ends; messages came too.
    int ends = 0;
    bool message = false;
    for (const Reported& r : o.progress) {
        // Counts percent-only reports of exactly 100. There are two conversions, one to a writable
        // copy and one back to a compressed image, so a build that dropped the progress of either
        // would give 1.
        ends += !r.message && r.percent == 100.0f;
        message = message || r.message.has_value();
        EXPECT_GE(r.percent, 0.0f);
        EXPECT_LE(r.percent, 100.0f);
    }
    EXPECT_EQ(ends, 2);
    EXPECT_TRUE(message);

    // The tools' command lines: hidden read-only and read-write attaches, a
    // plain copy, then the media's image compressed as hard as it goes.
    using Args = std::vector<std::string>;
    std::vector<Args> converts;
    for (const Args& run : RunsOf("hdiutil")) {
        if (!run.empty() && run[0] == "attach") {
            // Six arguments are the subcommand, the access mode, the three options and the image.
            // The slice leaves out the first two and the last, so the options are checked alike
            // for both modes.
            ASSERT_EQ(run.size(), 6u);
            EXPECT_TRUE(run[1] == "-readonly" || run[1] == "-readwrite") << run[1];
            EXPECT_EQ(Args(run.begin() + 2, run.end() - 1), (Args{"-owners", "on", "-nobrowse"}));
        }
        if (!run.empty() && run[0] == "convert") {
            converts.push_back(run);
        }
    }
    ASSERT_EQ(converts.size(), 2u);
    const std::string source = "/Volumes/Recovery HD/com.apple.recovery.boot/BaseSystem.dmg";
    ASSERT_EQ(converts[0].size(), 7u);
    EXPECT_EQ(converts[0][2], "UDRW");
    EXPECT_EQ(converts[0][6], source);
    // `converts[0][4]` is the output of the first conversion and must be the input of the second.
    // This ties the runs together: what lands on the media is the copy that the hook filled, not
    // the untouched source.
    EXPECT_EQ(converts[1],
              (Args{"convert", "-format", "UDZO", "-imagekey", "zlib-level=9", "-o",
                    "/Volumes/Veridan LarkSpan/com.veridan-software.recovery/BaseSystem.dmg",
                    "-puppetstrings", converts[0][4]}));
    EXPECT_TRUE(RunsOf("asr").empty());

    // The media stays mounted (the builder never unmounts its target).
    EXPECT_TRUE(volumes::MountPoint("disk1s2").has_value());
    ExpectCleanedUp();
}

TEST_F(RecoveryBuild, RestoreWithAsrThenTheHook) {
    Unpack();
    // Placed on the media before the build, so that its absence afterwards proves the volume was
    // erased and not just written over.
    WriteHost(Media("stale-file"), "from before\n");
    Outcome o = Build(true);
    ASSERT_TRUE(o.ok) << (o.error ? DescriptionOf(o.error.get()) : "no error");
    // The volume now holds the recovery system, with the hook's files.
    EXPECT_EQ(ReadHostFile(Media(kKernelCache)), ReadHostFile(Source(kKernelCache)));
    EXPECT_EQ(ReadHostFile(Media("Applications/Veridan LarkSpan.app/Contents/Info.plist")),
              "<plist>the application</plist>\n");
    EXPECT_EQ(ReadHostFile(Media("stale-file")), "(missing)");
    ASSERT_EQ(o.hookRoots.size(), 1u);
    // On this road the hook works on the restored media itself. The fallback text differs from any
    // mount point, so an unmounted volume fails the check.
    EXPECT_EQ(o.hookRoots[0], volumes::MountPoint("disk1s2").value_or("(not mounted)"));
    // asr's progress, never going back, to the end.
    ASSERT_FALSE(o.progress.empty());
    for (size_t i = 1; i < o.progress.size(); ++i) {
        EXPECT_GE(o.progress[i].percent, o.progress[i - 1].percent);
    }
    // Together with the loop above, this rules out a build that ends short of 100 or reports again
    // with a lower value.
    EXPECT_EQ(o.progress.back().percent, 100.0f);
    // Restored with verification: media that does not read back is no media.
    EXPECT_EQ(RunsOf("asr"),
              (std::vector<std::vector<std::string>>{
                  {"restore", "-s", "/Volumes/Recovery HD/com.apple.recovery.boot/BaseSystem.dmg",
                   "-t", "/dev/disk1s2", "--erase", "--noprompt", "--puppetstrings"}}));
    ExpectCleanedUp();
}

TEST_F(RecoveryBuild, FailuresFailTheBuild) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool asr;
        bool hookFails;
        bool hookGivesError;
        const char* domain;  // null: no error object
        const char* text;    // in the description
    };
    // Every case runs on the same machine, and `arrange` changes only the one thing that should
    // fail. The two garbage images show that the same damage is blamed on `hdiutil` or on `asr`,
    // depending on the road.
    const Case cases[] = {
        {"bless refuses", [&] { m_mac->WriteFile("run/bless.json", "{\"fail\": [\"*\"]}\n"); },
         false, false, false, "bless", "Failed to bless the recovery volume"},
        {"no kernel cache",
         [&] { MakeBaseSystem("volumes/disk0s2/com.apple.recovery.boot/BaseSystem.dmg", ""); },
         false, false, false, "RecoveryBuilder", "Did not find kernel cache on the BaseSystem"},
        {"hook fails without an error", [] {}, false, true, false, nullptr, ""},
        {"hook gives an error", [] {}, false, false, true, "NSCocoaErrorDomain", "no room"},
        {"asr hook fails", [] {}, true, true, false, nullptr, ""},
        {"image is no archive",
         [&] {
             WriteHost(m_mac->path() + "/volumes/disk0s2/com.apple.recovery.boot/BaseSystem.dmg",
                       "garbage");
         },
         false, false, false, "hdiutil", "Failed to Attach image: "},
        {"asr cannot read the image",
         [&] {
             WriteHost(m_mac->path() + "/volumes/disk0s2/com.apple.recovery.boot/BaseSystem.dmg",
                       "garbage");
         },
         true, false, false, "asr", "Failed to Restore Base System: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes what the previous case arranged. This has to come before `arrange`, or it would
        // wipe out the new setup instead.
        m_mac->WriteFile("run/bless.json", "{}\n");
        MakeBaseSystem("volumes/disk0s2/com.apple.recovery.boot/BaseSystem.dmg", kKernelCache);
        c.arrange();
        Outcome o = Build(c.asr, c.hookFails, c.hookGivesError);
        EXPECT_FALSE(o.ok);
        // A hook that fails silently must give a failed build without an error object; an invented
        // error would be wrong here.
        if (!c.domain) {
            EXPECT_FALSE(o.error);
        } else if (o.error) {
            EXPECT_EQ(Text(CFErrorGetDomain(o.error.get())), c.domain);
            EXPECT_NE(DescriptionOf(o.error.get()).find(c.text), std::string::npos)
                << DescriptionOf(o.error.get());
        } else {
            ADD_FAILURE() << "no error object";
        }
        // A failed build must clean up as completely as a successful one, wherever it stopped.
        ExpectCleanedUp();
        // The star stands outside the quotes so that the shell expands it. It does not match names
        // starting with a dot, so those stay on the media.
        RunShell("rm -rf " + Quote(Media("")) + "*");
    }
}

TEST_F(RecoveryBuild, StaleAttachmentIsEjectedFirst) {
    const std::string image = "/Volumes/Recovery HD/com.apple.recovery.boot/BaseSystem.dmg";
    recovery::Disk recovery = recovery::findRecoveryVolume(m_session.get());
    // After this call the recovery volume is mounted, so the path in `image` can be opened by the
    // tools below.
    ASSERT_EQ(recovery::recoveryImageURL(m_session.get(), recovery), image);
    // Attached by running the tool directly, as if left over from earlier; no `Disk` object owns
    // this attachment.
    recovery::runHdiutil({"attach", "-readonly", "-nobrowse", image}, "Attach image", nullptr);
    auto stale = recovery::Image::findDevice(m_session.get(), image);
    ASSERT_TRUE(stale);
    // Copied into a string at once, because it is compared after the stale disk has been ejected.
    const std::string staleName = DADiskGetBSDName(stale.get());
    {
        recovery::Disk attached = recovery::Image::attach(m_session.get(), image, true);
        // A new device name shows that the old attachment was not simply reused, and the count of
        // two below shows that it did not stay beside the new one.
        EXPECT_NE(DADiskGetBSDName(attached.disk()), staleName);
        EXPECT_EQ(recovery::attachedDevices(
                      recovery::runHdiutilCapturing({"info", "-plist"}, "info"), image)
                      .size(),
                  2u);  // one attachment: its disk and its volume
        attached.detach();
    }
    EXPECT_FALSE(recovery::Image::findDevice(m_session.get(), image));
}

TEST_F(RecoveryBuild, WritableCopyIsGrownOnlyWhenShort) {
    const std::string image = "/Volumes/Recovery HD/com.apple.recovery.boot/BaseSystem.dmg";
    recovery::Disk recovery = recovery::findRecoveryVolume(m_session.get());
    // The answer is dropped; what matters is that the recovery volume is mounted afterwards, which
    // the path in `image` relies on.
    recovery::recoveryImageURL(m_session.get(), recovery);
    const std::string work = recovery::makeTemporaryFolder(".rb");
    const std::string copy = work + "/rw.dmg";
    recovery::Image::Convert(image, copy, true, nullptr);
    // Answers the whole descriptor of the copy, which includes the size. Comparing it before and
    // after is enough to see any resize.
    auto sizeOf = [&] {
        std::string volume;
        RunShell("tar -xOf " + Quote(Host(copy)) + " .simmac-volume", &volume);
        return volume;
    };
    // 64 MiB with a few files: less than 100 MiB free, so it grows.
    recovery::Image::ensureFreeSpace(m_session.get(), copy);
    const std::string grown = sizeOf();
    EXPECT_EQ(grown.find("67108864"), std::string::npos) << grown;
    // Now it has room: left as it is.
    recovery::Image::ensureFreeSpace(m_session.get(), copy);
    EXPECT_EQ(sizeOf(), grown);
    // This folder was made by the test and not by a build, so no builder cleanup removes it.
    RunShell("rm -rf " + Quote(Host(work)));
}

// ---- over the sample Mac ----------------------------------------------------

// The sample Mac running from its external system disk disk2, whose
// recovery volume disk2s2 the sample script makes, with a disk3 prepared
// for media as the preparation leaves it (EFI, then "Veridan LarkSpan").
TEST(RecoverySampleMac, BothRoadsLeaveTheOtherDisksAlone) {
    ORV_REQUIRE_TOOL("sgdisk", "truncate", "tar", "gzip", "sha256sum");
    // Each road gets a fresh machine in its own folder, so the second cannot profit from what the
    // first left on the media.
    for (bool asr : {false, true}) {
        SCOPED_TRACE(asr ? "asr" : "converted copy");
        plat::testing::TempDir dir;
        const std::string mac = dir / "mac";
        std::string out;
        ASSERT_TRUE(plat::testing::MakeSampleMac(mac, &out, "disk2s1", "--recovery")) << out;
        // Declared after `dir`, so the environment variable is restored before the folder it
        // points into is destroyed.
        plat::testing::ScopedEnv machine("SIMMAC_ROOT", mac);
        // A sparse file of 400 MiB. The first partition starts at sector 40 and takes 200 MiB; the
        // second uses sgdisk's defaults for start and end and so fills the rest.
        ASSERT_EQ(RunShell("truncate -s 400M " + Quote(mac + "/disks/disk3.img") +
                               " && sgdisk -o -n 1:40:+200M -t 1:EF00 -c 1:EFI -n 2:0:0 -t 2:AF00"
                               " -c '2:Veridan LarkSpan' " +
                               Quote(mac + "/disks/disk3.img"),
                           &out),
                  0)
            << out;
        std::string before;
        // Covers the raw images of the two disks that are not the target. The same command runs
        // before and after the build, so equal output means equal bytes.
        const std::string sums =
            "sha256sum " + Quote(mac + "/disks/disk0.img") + " " + Quote(mac + "/disks/disk2.img");
        ASSERT_EQ(RunShell(sums, &before), 0);

        // Starts below every real percent, so the check for 100 also fails if no percent was ever
        // reported.
        float last = -1;  // of the percent-only reports
        int hooks = 0;
        CFErrorRef error = nullptr;
        // The target is given with its `/dev/` prefix here and without it in the other builds;
        // both forms are accepted.
        const bool ok = recovery::buildRecoveryDisk(
            "/dev/disk3s2",
            [&](const std::optional<std::string>& message, float percent) {
                if (!message) {
                    last = percent;
                }
            },
            [&](const std::string& root, CFErrorRef*) {
                ++hooks;
                // `fopen` makes no folders, so the hook only succeeds if the root it was given
                // already holds a `Library` folder, as a real recovery system does.
                std::FILE* f =
                    std::fopen((simmac::HostPath(root) + "/Library/hook-was-here").c_str(), "w");
                if (!f) {
                    return false;
                }
                std::fputs("content\n", f);
                // Buffered text may reach the disk only on closing, so the result of `fclose`
                // decides whether the hook succeeded.
                return std::fclose(f) == 0;
            },
            &error, asr);
        ASSERT_TRUE(ok) << (error ? DescriptionOf(error) : "no error");
        EXPECT_EQ(hooks, 1);
        EXPECT_EQ(last, 100.0f);

        const std::string media = mac + "/volumes/disk3s2/";
        const std::string source = mac + "/volumes/disk2s2/com.apple.recovery.boot/";
        // After a restore, the hook's file lies directly on the media. After a converted copy it
        // lies inside the compressed image, so it has to be looked up in the archive's listing.
        if (asr) {
            EXPECT_EQ(ReadHostFile(media + "Library/hook-was-here"), "content\n");
            EXPECT_EQ(ReadHostFile(media + "System/Library/PrelinkedKernels/prelinkedkernel"),
                      ReadHostFile(source + "prelinkedkernel"));
        } else {
            EXPECT_EQ(ReadHostFile(media + "System/Library/PrelinkedKernels/prelinkedkernel"),
                      ReadHostFile(source + "prelinkedkernel"));
            for (const char* file : recovery::kBootFiles) {
                // The sample keeps its boot files beside the image in one flat folder, while the
                // media has them under `CoreServices`.
                EXPECT_EQ(ReadHostFile(media + "System/Library/CoreServices/" + file),
                          ReadHostFile(source + file))
                    << file;
            }
            std::string listing;
            EXPECT_EQ(RunShell("tar -tzf " +
                                   Quote(media + "com.veridan-software.recovery/BaseSystem.dmg"),
                               &listing),
                      0);
            // The hook's addition and the recovery system's own utilities must both be in the
            // image: the hook adds to the copy and does not replace it.
            EXPECT_NE(listing.find("Library/hook-was-here"), std::string::npos) << listing;
            EXPECT_NE(listing.find("System/Installation/CDIS/macOS Utilities.app"),
                      std::string::npos);
            auto boot = tools::ReadBootRecord();
            ASSERT_TRUE(boot.has_value());
            EXPECT_EQ(boot->device, "disk3s2");
        }
        // The recovery volume is unmounted again; the system and the other
        // disks' bytes are untouched.
        EXPECT_FALSE(volumes::MountPoint("disk2s2").has_value());
        std::string after;
        ASSERT_EQ(RunShell(sums, &after), 0);
        EXPECT_EQ(after, before);
    }
}

}  // namespace
