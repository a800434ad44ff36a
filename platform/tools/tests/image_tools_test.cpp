// hdiutil and asr over a small machine, with images made and read by the
// host's tar; the volumes' file trees shown at their mount points.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "cf/cf.h"
#include "cf/cf_plist.h"
#include "diskarb/diskarb.h"
#include "simmac/disk_table.h"
#include "simmac/json.h"
#include "simmac/machine_root.h"
#include "testing/sample_machine.h"
#include "testing/sha256.h"
#include "testing/test_machine.h"
#include "testing/tools.h"
#include "tool_run.h"
#include "volumes/fsys.h"
#include "volumes/volumes.h"

namespace plat {
namespace {

namespace fs = std::filesystem;
using testing::Quote;
using testing::RunShell;
using testing::RunTool;
using testing::TestMachine;
using testing::ToolRun;

// Has to match the name in MakeBaseSystem's description, because the volume's name and its mount
// point under /Volumes both come from there.
constexpr char kBaseName[] = "OS X Base System";

// disk0: the system (disk0s1) and its recovery volume; disk1: a volume to
// restore onto.
class ImageTools : public ::testing::Test {
protected:
    // The host tools are asked for first, since the helpers call them through the shell. Disk 1 is
    // added only if disk 0 could be made, so why holds the reason of the first failure.
    void SetUp() override {
        ORV_REQUIRE_TOOL("tar", "gzip", "sgdisk");
        std::string why;
        if (!m_machine.AddGptDisk(0, 48, {{"AF00", 32, "macOS"}, {"AB00", 0, "Recovery HD"}},
                                  &why) ||
            !m_machine.AddGptDisk(1, 32, {{"AF00", 0, "Target"}}, &why)) {
            ORV_TOOL_MISSING(why);
        }
        // Makes disk0s1 the running system, which is what asr later refuses to restore onto; disk1
        // is described as external and ejectable.
        m_machine.WriteSystem(0, "disk0s1");
        m_machine.WriteFile("disks/disk1.json", R"({"internal": false, "ejectable": true})");
    }

    std::string Host(const std::string& mac) const { return simmac::HostPath(mac); }

    // A volume's files in a host folder, packed by tar into the machine at
    // the macOS path `mac`.
    void MakeImage(const std::string& mac, bool compressed, const std::string& info,
                   const std::vector<std::pair<std::string, std::string>>& files) {
        testing::TempDir src;
        // The temporary stream is closed at the end of this statement, so the bytes are in the
        // file before tar reads it. The same holds for the files written in the loop below.
        std::ofstream(src / ".simmac-volume") << info;
        for (auto& [path, text] : files) {
            fs::create_directories(fs::path(src / path).parent_path());
            std::ofstream(src / path, std::ios::binary) << text;
        }
        fs::create_directories(fs::path(Host(mac)).parent_path());
        std::string names;
        // Collects top-level names only, since tar descends into folders by itself. The
        // description is left out here because the command names it first, ahead of the volume's
        // files.
        for (auto& e : fs::directory_iterator(src.path())) {
            if (e.path().filename() != ".simmac-volume") {
                names += " " + Quote(e.path().filename().string());
            }
        }
        std::string out;
        // An ASSERT in a helper returns from the helper, not from the test that called it; the
        // failure is recorded, but the test goes on without its image.
        ASSERT_EQ(RunShell("tar -c" + std::string(compressed ? "z" : "") + "f " + Quote(Host(mac)) +
                               " -C " + Quote(src.path()) + " .simmac-volume" + names,
                           &out),
                  0)
            << out;
    }

    // Three small files on a volume of 67108864 bytes, which is 64 MiB. Other tests count on these
    // numbers: the attach test expects three used blocks and a partition of 131072 sectors.
    void MakeBaseSystem(const std::string& mac, bool compressed) {
        MakeImage(mac, compressed, R"({"name": "OS X Base System", "size": 67108864})",
                  {{"System/Library/CoreServices/boot.efi", "efi booter"},
                   {"System/Library/PrelinkedKernels/prelinkedkernel", "kernel cache"},
                   {"Install/notes.txt", "notes"}});
    }

    // Members of an archive, as tar lists them.
    static std::string Listing(const std::string& host) {
        // Sorted by byte value, so two archives with the same members compare equal whatever order
        // they were packed in, and capitals come before small letters in the expected lists.
        std::string out;
        RunShell("tar -tf " + Quote(host) + " | LC_ALL=C sort", &out);
        return out;
    }

    // A file that cannot be opened reads as an empty string, the same as an empty file, so tests
    // that care about the difference check for existence as well.
    static std::string Read(const std::string& host) {
        std::ifstream in(host, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    TestMachine m_machine;
};

// A final line break adds no empty entry: "a\nb\n" gives two lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        out.push_back(l);
    }
    return out;
}

// Null, a value of another type, and a string that does not fit the buffer all give "", so callers
// can pass a lookup's result straight in.
std::string Text(CFTypeRef s) {
    if (!s || CFGetTypeID(s) != CFStringGetTypeID()) {
        return "";
    }
    char buf[2048];
    return CFStringGetCString(static_cast<CFStringRef>(s), buf, sizeof buf, kCFStringEncodingUTF8)
               ? buf
               : "";
}

// The result is borrowed from the dictionary and lives no longer than it does, so callers must not
// release it. Null for anything that is no dictionary lets lookups be chained without checks
// between them.
CFTypeRef Get(CFTypeRef dict, const char* key) {
    if (!dict || CFGetTypeID(dict) != CFDictionaryGetTypeID()) {
        return nullptr;
    }
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    CFTypeRef v = CFDictionaryGetValue(static_cast<CFDictionaryRef>(dict), k);
    CFRelease(k);
    return v;
}

// "image-path" and the devices with their mount points of hdiutil info
// -plist, one "path|dev|dev=point" line an image.
std::vector<std::string> InfoLines() {
    // This is a real hdiutil run, not a passive look: it also finishes the clean-up of images that
    // were ejected before it, which several tests rely on.
    ToolRun r = RunTool({"/usr/bin/hdiutil", "info", "-plist"});
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(r.err, "");
    CFDataRef data = CFDataCreate(nullptr, reinterpret_cast<const uint8_t*>(r.out.data()),
                                  CFIndex(r.out.size()));
    CFPropertyListRef plist =
        CFPropertyListCreateWithData(nullptr, data, kCFPropertyListImmutable, nullptr, nullptr);
    CFRelease(data);
    std::vector<std::string> out;
    auto images = static_cast<CFArrayRef>(Get(plist, "images"));
    EXPECT_NE(images, nullptr) << r.out;
    // The test for null keeps the loop from running when the output did not parse; the expectation
    // above has then already failed.
    for (CFIndex i = 0; images && i < CFArrayGetCount(images); ++i) {
        CFTypeRef image = CFArrayGetValueAtIndex(images, i);
        std::string line = Text(Get(image, "image-path"));
        auto entities = static_cast<CFArrayRef>(Get(image, "system-entities"));
        for (CFIndex j = 0; entities && j < CFArrayGetCount(entities); ++j) {
            CFTypeRef e = CFArrayGetValueAtIndex(entities, j);
            line += "|" + Text(Get(e, "dev-entry"));
            // Only a mounted entity has this key. The whole disk gives "|/dev/disk2" and its
            // mounted partition "|/dev/disk2s1=/Volumes/OS X Base System".
            if (CFTypeRef point = Get(e, "mount-point")) {
                line += "=" + Text(point);
            }
        }
        out.push_back(line);
    }
    // Released last, because images, entities and the values looked up in them all belong to the
    // property list.
    if (plist) {
        CFRelease(plist);
    }
    return out;
}

TEST_F(ImageTools, AttachedImagesAreDisksWhoseFilesShowAtTheirMountPoint) {
    MakeBaseSystem("/Volumes/Recovery HD/com.apple.recovery.boot/BaseSystem.dmg", true);
    // Standardized as the builder standardizes its own path.
    ToolRun r = RunTool({"/usr/bin/hdiutil", "attach", "-readonly", "-owners", "on", "-nobrowse",
                         "/Volumes/Recovery HD//com.apple.recovery.boot/./BaseSystem.dmg"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto lines = Lines(r.out);
    // One line for the whole disk and one for its partition. The number is 2 because the fixture
    // already has disk0 and disk1.
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0].rfind("/dev/disk2 ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("\tGUID_partition_scheme"), std::string::npos);
    EXPECT_NE(lines[1].find("/dev/disk2s1"), std::string::npos);
    EXPECT_NE(lines[1].find("\t48465300-0000-11AA-AA11-00306543ECAC"), std::string::npos);
    EXPECT_NE(lines[1].find("\t/Volumes/OS X Base System"), std::string::npos);

    EXPECT_EQ(Read(Host("/Volumes/OS X Base System/System/Library/PrelinkedKernels/"
                        "prelinkedkernel")),
              "kernel cache");
    // The disk's table, as sgdisk reads it: one Apple HFS partition named
    // after the volume, of the volume's size, at sector 40.
    std::string table;
    EXPECT_EQ(RunShell("sgdisk -v " + Quote(m_machine / "disks/disk2.img"), &table), 0);
    EXPECT_NE(table.find("No problems found"), std::string::npos) << table;
    RunShell("sgdisk -p " + Quote(m_machine / "disks/disk2.img"), &table);
    // The volume's 67108864 bytes are 131072 sectors of 512, so a partition from sector 40 ends at
    // 40 + 131072 - 1 = 131111.
    EXPECT_NE(table.find("40          131111   64.0 MiB    AF00  OS X Base System"),
              std::string::npos)
        << table;
    EXPECT_FALSE(fs::exists(Host("/Volumes/OS X Base System/.simmac-volume")))
        << "the description is no file of the volume";
    // The path went in with a double slash and a "/./" and must come out standardized, as one
    // image with its disk and its mounted partition.
    EXPECT_EQ(InfoLines(), (std::vector<std::string>{
                               "/Volumes/Recovery HD/com.apple.recovery.boot/BaseSystem.dmg|"
                               "/dev/disk2|/dev/disk2s1=/Volumes/OS X Base System"}));

    // The machine has the disk while attached: DiskArbitration, the volumes.
    auto v = volumes::FindVolume("disk2s1");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->name, kBaseName);
    EXPECT_EQ(v->fs_type, "hfs");
    EXPECT_EQ(v->size, 67108864u);
    struct plat::statfs st;
    ASSERT_EQ(plat::statfs("/Volumes/OS X Base System", &st), 0);
    EXPECT_EQ(st.f_blocks * st.f_bsize, 67108864u);
    EXPECT_EQ(uint64_t(st.f_blocks - st.f_bfree), 3u) << "three files of one block each";

    // Attaching it again answers the same disk.
    ToolRun again = RunTool({"/usr/bin/hdiutil", "attach", "-readonly", "-nobrowse",
                             "/Volumes/Recovery HD/com.apple.recovery.boot/BaseSystem.dmg"});
    EXPECT_EQ(again.exit_code(), 0) << again.err;
    // Equal output means the same device names, so the second call has made no further disk of the
    // image.
    EXPECT_EQ(again.out, r.out);

    // An eject through DiskArbitration detaches it.
    DASessionRef session = DASessionCreate(nullptr);
    DADiskRef disk = DADiskCreateFromBSDName(nullptr, session, "disk2");
    ASSERT_NE(disk, nullptr);
    // -1 stands for "no answer yet". The callback replaces it with 0 for success or with the
    // dissenter's status.
    DAReturn answer = -1;
    // Callbacks arrive through the run loop that the session is scheduled with, so this must come
    // before the unmount request and stay in force until the eject has been answered.
    DASessionScheduleWithRunLoop(session, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
    // The whole-disk option is needed because disk names disk2 itself, while the mounted volume is
    // its partition disk2s1.
    DADiskUnmount(
        disk, kDADiskUnmountOptionWhole,
        [](DADiskRef, DADissenterRef d, void* c) {
            *static_cast<DAReturn*>(c) = d ? DADissenterGetStatus(d) : 0;
        },
        &answer);
    // Waits for at most 100 turns of 0.05 seconds, about five seconds, and stops at the first
    // answer; a callback that never comes leaves -1 and fails the check below instead of hanging
    // the test.
    for (int i = 0; i < 100 && answer == -1; ++i) {
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, true);
    }
    EXPECT_EQ(answer, 0);
    // Reset, or the 0 left by the unmount would end the wait at once and pass for the eject's
    // answer.
    answer = -1;
    DADiskEject(
        disk, kDADiskEjectOptionDefault,
        [](DADiskRef, DADissenterRef d, void* c) {
            *static_cast<DAReturn*>(c) = d ? DADissenterGetStatus(d) : 0;
        },
        &answer);
    for (int i = 0; i < 100 && answer == -1; ++i) {
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, true);
    }
    EXPECT_EQ(answer, 0);
    DASessionUnscheduleFromRunLoop(session, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
    CFRelease(disk);
    CFRelease(session);
    EXPECT_FALSE(fs::exists(Host("/Volumes/OS X Base System")));
    // Comes before the checks on the disk's files, since this hdiutil run is what finishes an
    // eject.
    EXPECT_TRUE(InfoLines().empty());
    EXPECT_FALSE(m_machine.Exists("disks/disk2.img"));
    EXPECT_FALSE(m_machine.Exists("volumes/disk2s1"));

    // The next attachment is another disk.
    r = RunTool({"/usr/bin/hdiutil", "attach", "-nobrowse",
                 "/Volumes/Recovery HD/com.apple.recovery.boot/BaseSystem.dmg"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    // disk2 is free again, but its number is not given out a second time.
    EXPECT_EQ(r.out.rfind("/dev/disk3 ", 0), 0u) << r.out;
}

TEST_F(ImageTools, AReadWriteImageGetsItsFilesBackWhenDetached) {
    // Detached by hdiutil, or by an eject that the next hdiutil run finishes.
    for (bool by_hdiutil : {true, false}) {
        SCOPED_TRACE(by_hdiutil ? "hdiutil detach" : "eject");
        MakeImage("/tmp/rw.dmg", false, R"({"name": "Work", "size": 1048576})",
                  {{"a.txt", "first"}});
        ToolRun r =
            RunTool({"/usr/bin/hdiutil", "attach", "-readwrite", "-nobrowse", "/tmp/rw.dmg"});
        ASSERT_EQ(r.exit_code(), 0) << r.err;
        // Cuts the device name out of the first line: in "/dev/disk2 ..." the blank is at 10, so
        // five characters from position 5 give "disk2". It is read from the output because the
        // second round gets another number.
        const std::string disk = r.out.substr(5, r.out.find_first_of(" \t") - 5);
        std::ofstream(Host("/Volumes/Work/added.txt")) << "added";
        fs::create_directories(Host("/Volumes/Work/Library/LaunchDaemons"));
        // The target need not exist, and its double slash is deliberate: the link's text has to
        // come through the write-back unchanged.
        fs::create_symlink("/Volumes/macOS//Library/x", Host("/Volumes/Work/link"));
        if (by_hdiutil) {
            r = RunTool({"/usr/bin/hdiutil", "detach", "/dev/" + disk});
            EXPECT_EQ(r.exit_code(), 0) << r.err;
            EXPECT_EQ(r.out, "\"" + disk + "\" ejected.\n");
        } else {
            std::string error;
            // Puts the machine in the state an eject leaves: the volume unmounted and the disk
            // listed as ejected. The InfoLines call then is the hdiutil run that writes the files
            // back.
            ASSERT_TRUE(volumes::SetMount(disk + "s1", "", &error)) << error;
            m_machine.WriteFile("run/diskarb.json", "{\"ejected\": [\"" + disk + "\"]}");
            EXPECT_TRUE(InfoLines().empty());
        }
        // Besides the original a.txt, the list holds the added file, an empty folder and the link,
        // each of which could get lost if only regular files were packed.
        EXPECT_EQ(Listing(Host("/tmp/rw.dmg")),
                  ".simmac-volume\nLibrary/\nLibrary/LaunchDaemons/\na.txt\nadded.txt\nlink\n");
        std::string out;
        RunShell("tar -tvf " + Quote(Host("/tmp/rw.dmg")) + " link", &out);
        EXPECT_NE(out.find("link -> /Volumes/macOS//Library/x"), std::string::npos) << out;
        RunShell("tar -xOf " + Quote(Host("/tmp/rw.dmg")) + " .simmac-volume", &out);
        // The description is written anew in compact form, so its spacing differs from the input,
        // but name and size must be the same.
        EXPECT_EQ(out, "{\"name\":\"Work\",\"size\":1048576}\n");
        EXPECT_FALSE(m_machine.Exists("disks/" + disk + ".img"));
    }
}

TEST_F(ImageTools, AnEjectedImageWhoseFileIsGoneIsDropped) {
    MakeImage("/tmp/work/rw.dmg", false, R"({"name": "Work", "size": 1048576})", {});
    ToolRun r = RunTool({"/usr/bin/hdiutil", "attach", "-nobrowse", "/tmp/work/rw.dmg"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    std::string error;
    ASSERT_TRUE(volumes::SetMount("disk2s1", "", &error)) << error;
    m_machine.WriteFile("run/diskarb.json", R"({"ejected": ["disk2"]})");
    // Removes the image together with its folder, so the pending write-back has no place to go.
    fs::remove_all(Host("/tmp/work"));
    r = RunTool({"/usr/bin/hdiutil", "info", "-plist"});
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(r.err, "") << "nothing to get back, nothing to tell";
    EXPECT_TRUE(InfoLines().empty());
    EXPECT_FALSE(m_machine.Exists("disks/disk2.img"));
    EXPECT_FALSE(m_machine.Exists("volumes/disk2s1"));

    // An image whose files cannot go back stays attached, and the other
    // runs go on.
    MakeImage("/tmp/kept/rw.dmg", false, R"({"name": "Kept", "size": 1048576})", {});
    r = RunTool({"/usr/bin/hdiutil", "attach", "-nobrowse", "/tmp/kept/rw.dmg"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    ASSERT_EQ(r.out.rfind("/dev/disk3 ", 0), 0u) << r.out;
    ASSERT_TRUE(volumes::SetMount("disk3s1", "", &error)) << error;
    // Writing the file replaces all of it, so the already ejected disk2 is listed again beside
    // disk3.
    m_machine.WriteFile("run/diskarb.json", R"({"ejected": ["disk2", "disk3"]})");
    fs::remove(Host("/tmp/kept/rw.dmg"));
    // A folder under the image's own name blocks the write-back. This is told apart from a
    // vanished image: the fault is reported, yet info still ends with 0 and still lists the image.
    fs::create_directory(Host("/tmp/kept/rw.dmg"));  // in the way of the write-back
    r = RunTool({"/usr/bin/hdiutil", "info", "-plist"});
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_NE(r.err.find("cannot write the volume back"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("<string>/tmp/kept/rw.dmg</string>"), std::string::npos) << r.out;
    EXPECT_TRUE(m_machine.Exists("volumes/disk3s1")) << "its files are kept";
}

TEST_F(ImageTools, ConvertReportsItsProgressAndMakesTheOtherFormat) {
    MakeBaseSystem("/tmp/base.dmg", true);
    ToolRun r = RunTool({"/usr/bin/hdiutil", "convert", "-format", "UDRW", "-o", "/tmp/rw.dmg",
                         "-puppetstrings", "/tmp/base.dmg"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto lines = Lines(r.out);
    // Three fixed lines, the first message and the last two, plus at least two of progress.
    ASSERT_GE(lines.size(), 5u) << r.out;
    EXPECT_EQ(lines.front(), "MESSAGE:Reading OS X Base System…");
    EXPECT_EQ(lines[lines.size() - 2], "MESSAGE:Finishing…");
    EXPECT_EQ(lines.back(), "created: /tmp/rw.dmg");
    double last = -1;
    // Runs over what lies between the first line and the last two: with five lines, indices 1 and
    // 2. Every one of them has to parse as a percentage.
    for (size_t i = 1; i + 2 < lines.size(); ++i) {
        float percent = -1;
        ASSERT_EQ(std::sscanf(lines[i].c_str(), "PERCENT:%f", &percent), 1) << lines[i];
        EXPECT_GE(percent, last) << "never going back";
        last = percent;
    }
    EXPECT_EQ(last, 100.0);
    std::string out;
    // gzip's test mode fails on a file that is not gzip data, so status 1 is the wanted result
    // here.
    EXPECT_EQ(RunShell("gzip -t " + Quote(Host("/tmp/rw.dmg")) + " 2>&1", &out), 1)
        << "UDRW is plain";
    EXPECT_EQ(Listing(Host("/tmp/rw.dmg")), Listing(Host("/tmp/base.dmg")));

    // Back to UDZO, compressed at the level asked.
    r = RunTool({"/usr/bin/hdiutil", "convert", "-format", "UDZO", "-imagekey", "zlib-level=9",
                 "-o", "/tmp/again.dmg", "/tmp/rw.dmg"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(r.out, "created: /tmp/again.dmg\n") << "no progress without -puppetstrings";
    EXPECT_EQ(RunShell("gzip -t " + Quote(Host("/tmp/again.dmg"))), 0);
    EXPECT_EQ(Listing(Host("/tmp/again.dmg")), Listing(Host("/tmp/base.dmg")));

    // Read before the refusals, the first of which names this existing file as its output; the
    // comparison after the loop shows that it was not overwritten.
    const std::string before = Read(Host("/tmp/again.dmg"));
    struct Refusal {
        std::vector<std::string> argv;
        const char* why;
    } refusals[] = {
        {{"/usr/bin/hdiutil", "convert", "-format", "UDZO", "-o", "/tmp/again.dmg", "/tmp/rw.dmg"},
         "File exists"},
        {{"/usr/bin/hdiutil", "convert", "-format", "UDBZ", "-o", "/tmp/x.dmg", "/tmp/rw.dmg"},
         "usage"},
        {{"/usr/bin/hdiutil", "convert", "-format", "UDZO", "-o", "/tmp/x.dmg", "/tmp/missing.dmg"},
         "No such file"},
        {{"/usr/bin/hdiutil", "convert", "-format", "UDZO", "-o", "/tmp/x.dmg",
          "/System/Library/CoreServices/SystemVersion.plist"},
         "No such file"},
    };
    for (const auto& c : refusals) {
        ToolRun f = RunTool(c.argv);
        EXPECT_EQ(f.exit_code(), 1) << c.why;
        EXPECT_NE(f.err.find(c.why), std::string::npos) << f.err;
        EXPECT_EQ(f.out, "");
    }
    EXPECT_EQ(Read(Host("/tmp/again.dmg")), before) << "a refusal writes nothing";
    EXPECT_FALSE(fs::exists(Host("/tmp/x.dmg")));

    // A file that is no image of the simulated Mac.
    m_machine.WriteFile("root/tmp/plain.txt", "not an image");
    ToolRun f = RunTool(
        {"/usr/bin/hdiutil", "convert", "-format", "UDZO", "-o", "/tmp/x.dmg", "/tmp/plain.txt"});
    EXPECT_EQ(f.exit_code(), 1);
    EXPECT_NE(f.err.find("not a disk image"), std::string::npos) << f.err;
}

TEST_F(ImageTools, ResizeGrowsAPlainImageOnly) {
    MakeImage("/tmp/rw.dmg", false, R"({"name": "Work", "size": 1048576, "used": 1000000})",
              {{"a.txt", "first"}});
    // The size is given in sectors of 512 bytes and covers the whole disk, of which 80 sectors are
    // not the volume's: (409680 - 80) * 512 = 209715200, the size expected in the description.
    ToolRun r = RunTool({"/usr/bin/hdiutil", "resize", "-size", "409680b", "/tmp/rw.dmg"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    std::string out;
    RunShell("tar -xOf " + Quote(Host("/tmp/rw.dmg")) + " .simmac-volume", &out);
    // Only size has changed; name and used are carried over, and used later decides whether a
    // smaller size is accepted.
    EXPECT_EQ(out, "{\"name\":\"Work\",\"size\":209715200,\"used\":1000000}\n");
    EXPECT_EQ(Listing(Host("/tmp/rw.dmg")), ".simmac-volume\na.txt\n");

    MakeBaseSystem("/tmp/base.dmg", true);
    // The same sum explains two refusals: 80b leaves the volume no sector at all, and 2000b leaves
    // 1920 * 512 = 983040 bytes, fewer than the 1000000 in use.
    struct Refusal {
        std::vector<std::string> argv;
        const char* why;
    } refusals[] = {
        {{"/usr/bin/hdiutil", "resize", "-size", "409680b", "/tmp/base.dmg"}, "only UDRW"},
        {{"/usr/bin/hdiutil", "resize", "-size", "12x", "/tmp/rw.dmg"}, "bad size"},
        {{"/usr/bin/hdiutil", "resize", "-size", "80b", "/tmp/rw.dmg"}, "bad size"},
        {{"/usr/bin/hdiutil", "resize", "-size", "2000b", "/tmp/rw.dmg"}, "do not fit"},
        {{"/usr/bin/hdiutil", "resize", "/tmp/rw.dmg"}, "usage"},
    };
    // Taken after the successful resize, so the comparison at the end covers both the refusals and
    // the attempt on the attached image.
    const std::string before = Read(Host("/tmp/rw.dmg"));
    for (const auto& c : refusals) {
        ToolRun f = RunTool(c.argv);
        EXPECT_EQ(f.exit_code(), 1) << c.why;
        EXPECT_NE(f.err.find(c.why), std::string::npos) << f.err;
    }
    ASSERT_EQ(RunTool({"/usr/bin/hdiutil", "attach", "/tmp/rw.dmg"}).exit_code(), 0);
    ToolRun busy = RunTool({"/usr/bin/hdiutil", "resize", "-size", "409680b", "/tmp/rw.dmg"});
    EXPECT_EQ(busy.exit_code(), 1);
    EXPECT_NE(busy.err.find("attached"), std::string::npos) << busy.err;
    EXPECT_EQ(Read(Host("/tmp/rw.dmg")), before);
}

TEST_F(ImageTools, AttachRefusesWhatItCannotAttach) {
    MakeBaseSystem("/tmp/base.dmg", true);
    m_machine.WriteFile("root/tmp/plain.txt", "not an image");
    // Two descriptions that cannot serve as a folder name under /Volumes: one without a name, one
    // whose name contains a slash. Both are refused with the same text.
    MakeImage("/tmp/nameless.dmg", false, R"({"size": 1048576})", {});
    MakeImage("/tmp/slash.dmg", false, R"({"name": "a/b", "size": 1048576})", {});
    struct Refusal {
        std::vector<std::string> argv;
        const char* why;
    } refusals[] = {
        {{"/usr/bin/hdiutil", "attach", "-readwrite", "/tmp/base.dmg"}, "read-only"},
        {{"/usr/bin/hdiutil", "attach", "/tmp/plain.txt"}, "not a disk image"},
        {{"/usr/bin/hdiutil", "attach", "/tmp/missing.dmg"}, "No such file"},
        {{"/usr/bin/hdiutil", "attach", "/tmp/nameless.dmg"}, "names no volume"},
        {{"/usr/bin/hdiutil", "attach", "/tmp/slash.dmg"}, "names no volume"},
        {{"/usr/bin/hdiutil", "attach", "tmp/base.dmg"}, "not an absolute path"},
        {{"/usr/bin/hdiutil", "attach", "-owners", "maybe", "/tmp/base.dmg"}, "usage"},
        {{"/usr/bin/hdiutil", "detach", "/dev/disk0"}, "no such image"},
        {{"/usr/bin/hdiutil", "frobnicate"}, "unknown verb"},
    };
    for (const auto& c : refusals) {
        ToolRun f = RunTool(c.argv);
        EXPECT_EQ(f.exit_code(), 1) << c.why;
        EXPECT_NE(f.err.find(c.why), std::string::npos) << c.why << ": " << f.err;
        EXPECT_EQ(f.out, "");
    }
    // No refusal may leave a trace: neither a listed image nor the files of a half-made disk2.
    EXPECT_TRUE(InfoLines().empty());
    EXPECT_FALSE(m_machine.Exists("disks/disk2.img"));
    EXPECT_FALSE(m_machine.Exists("disks/disk2.json"));
}

// The lines of asr's output that are not progress.
std::vector<std::string> Records(const std::string& out, std::vector<int>* progress) {
    std::vector<std::string> records;
    for (auto& l : Lines(out)) {
        unsigned n = 0;
        // sscanf returns 1 as soon as the number is converted, so "PINF\t42\t100" adds 42 to
        // progress. The list is only appended to, so a caller that reuses it has to clear it
        // first.
        if (std::sscanf(l.c_str(), "PINF\t%u\t100", &n) == 1) {
            progress->push_back(int(n));
        } else {
            records.push_back(l);
        }
    }
    return records;
}

TEST_F(ImageTools, AsrReplacesTheTargetVolumesFilesAndVerifiesThem) {
    MakeBaseSystem("/Volumes/Recovery HD/com.apple.recovery.boot/BaseSystem.dmg", true);
    std::string error;
    ASSERT_TRUE(volumes::SetMount("disk1s1", "/Volumes/Target", &error)) << error;
    // Written through the mount point, the file lands in the volume's own folder, which the next
    // check confirms before asr is to remove it.
    std::ofstream(Host("/Volumes/Target/old.txt")) << "old";
    ASSERT_TRUE(fs::exists(m_machine / "volumes/disk1s1/old.txt")) << "kept in volumes/disk1s1";
    const std::string image_before = Read(m_machine / "disks/disk1.img");

    ToolRun r = RunTool({"/usr/sbin/asr", "restore", "-s",
                         "/Volumes/Recovery HD/com.apple.recovery.boot/BaseSystem.dmg", "-t",
                         "/dev/disk1s1", "--erase", "--noprompt", "--puppetstrings"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<int> progress;
    // The order counts as well: restoring has to stop before verifying starts, and finish comes
    // last.
    EXPECT_EQ(Records(r.out, &progress),
              (std::vector<std::string>{"XSTA\tstart\t512\tasr", "PSTT\t0\t100\tRestoring",
                                        "PSTP\t100\t100", "XSTA\tverify", "XSTP\tverify",
                                        "XSTA\tfinish"}));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), 0);
    EXPECT_EQ(progress.back(), 100);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << "never going back";

    // The restored volume takes the image's name and is mounted under it, so the old mount point
    // /Volumes/Target has to be gone too.
    EXPECT_EQ(volumes::FindVolume("disk1s1")->name, kBaseName);
    EXPECT_EQ(volumes::MountPoint("disk1s1"), "/Volumes/OS X Base System") << "mounted again";
    EXPECT_EQ(Read(Host("/Volumes/OS X Base System/System/Library/CoreServices/boot.efi")),
              "efi booter");
    EXPECT_FALSE(fs::exists(m_machine / "volumes/disk1s1/old.txt"));
    EXPECT_FALSE(fs::exists(Host("/Volumes/Target")));
    EXPECT_EQ(Read(m_machine / "disks/disk1.img"), image_before)
        << "the partition's bytes are the engine's";

    // --noverify skips the check; an unmounted target stays unmounted.
    ASSERT_TRUE(volumes::SetMount("disk1s1", "", &error)) << error;
    r = RunTool({"/usr/sbin/asr", "restore", "--source",
                 "/Volumes/Recovery HD/com.apple.recovery.boot/BaseSystem.dmg", "--target",
                 "/dev/disk1s1", "--erase", "--noprompt", "--puppetstrings", "--noverify"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    // Emptied so that the first run's numbers are not mixed with the second's.
    progress.clear();
    auto records = Records(r.out, &progress);
    EXPECT_EQ(std::count(records.begin(), records.end(), "XSTA\tverify"), 0);
    EXPECT_FALSE(volumes::MountPoint("disk1s1"));
    EXPECT_TRUE(fs::exists(m_machine / "volumes/disk1s1/Install/notes.txt"));
}

TEST_F(ImageTools, AsrRefusesWhatItCannotRestore) {
    MakeBaseSystem("/tmp/base.dmg", true);
    m_machine.WriteFile("root/tmp/plain.txt", "not an image");
    m_machine.WriteFile("volumes/disk1s1/keep.txt", "keep");
    std::string error;
    ASSERT_TRUE(volumes::SetMount("disk1s1", "/Volumes/Target", &error)) << error;
    // Has to come after the mount, so that the image is stored on the target volume itself; an
    // erase would then remove the very image being restored, which is the last refusal in the
    // list.
    MakeBaseSystem("/Volumes/Target/on-target.dmg", true);
    struct Refusal {
        std::vector<std::string> argv;
        const char* why;
    } refusals[] = {
        {{"/usr/sbin/asr", "restore", "-s", "/tmp/base.dmg", "-t", "/dev/disk1s1"}, "--erase"},
        {{"/usr/sbin/asr", "restore", "-s", "/tmp/base.dmg", "-t", "/dev/disk0s1", "--erase"},
         "running system"},
        {{"/usr/sbin/asr", "restore", "-s", "/tmp/base.dmg", "-t", "/dev/disk1", "--erase"},
         "not a volume"},
        {{"/usr/sbin/asr", "restore", "-s", "/tmp/base.dmg", "-t", "/dev/disk9s1", "--erase"},
         "no volume there"},
        {{"/usr/sbin/asr", "restore", "-s", "/tmp/plain.txt", "-t", "/dev/disk1s1", "--erase"},
         "not a disk image"},
        {{"/usr/sbin/asr", "restore", "-s", "/tmp/base.dmg", "--erase"}, "--target"},
        {{"/usr/sbin/asr", "restore", "-s", "/tmp/base.dmg", "-t", "/dev/disk1s1", "--erase",
          "--frob"},
         "unknown argument"},
        {{"/usr/sbin/asr", "imagescan", "--source", "/tmp/base.dmg"}, "unknown verb"},
        {{"/usr/sbin/asr", "restore", "-s", "/Volumes/Target/on-target.dmg", "-t", "/dev/disk1s1",
          "--erase"},
         "lies on the target"},
    };
    for (const auto& c : refusals) {
        ToolRun f = RunTool(c.argv);
        EXPECT_EQ(f.exit_code(), 1) << c.why;
        EXPECT_NE(f.err.find(c.why), std::string::npos) << c.why << ": " << f.err;
    }
    // The target is mounted and holds a file during all the refusals, so an erase done before the
    // arguments are checked would show here.
    EXPECT_EQ(Read(m_machine / "volumes/disk1s1/keep.txt"), "keep") << "a refusal writes nothing";
    EXPECT_EQ(volumes::MountPoint("disk1s1"), "/Volumes/Target");
}

TEST_F(ImageTools, BlessRecordsTheFolderAndTheLabelOfRecoveryMedia) {
    std::string error;
    // The volume's name contains a space, so folder and label have to pass through as single
    // arguments and come back unbroken from the record.
    ASSERT_TRUE(volumes::SetMount("disk1s1", "/Volumes/Veridan LarkSpan", &error)) << error;
    fs::create_directories(Host("/Volumes/Veridan LarkSpan/System/Library/CoreServices"));
    const std::string folder = "/Volumes/Veridan LarkSpan/System/Library/CoreServices";
    ToolRun r = RunTool({"/usr/sbin/bless", "--folder", folder, "--label", "Veridan LarkSpan"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    auto boot = json::Parse(m_machine.ReadFile("run/boot.json"), nullptr);
    ASSERT_TRUE(boot && boot->IsObject());
    EXPECT_EQ(boot->Find("folder")->AsString(), folder);
    EXPECT_EQ(boot->Find("label")->AsString(), "Veridan LarkSpan");
    EXPECT_EQ(boot->Find("device")->AsString(), "disk1s1");
    EXPECT_FALSE(boot->Find("setBoot")->AsBool()) << "the folder is blessed, the start-up kept";
    // A scripted failure is told by the exit status, as the builder checks it.
    m_machine.WriteFile("run/bless.json", R"({"fail": ["*"]})");
    // Given another label on purpose: if the failed run had written its record, the check below
    // would find "Other".
    r = RunTool({"/usr/sbin/bless", "--folder", folder, "--label", "Other"});
    EXPECT_NE(r.exit_code(), 0);
    EXPECT_EQ(json::Parse(m_machine.ReadFile("run/boot.json"), nullptr)->Find("label")->AsString(),
              "Veridan LarkSpan");
}

TEST_F(ImageTools, AVolumesFilesShowAtItsMountPointOnly) {
    std::string error;
    ASSERT_TRUE(volumes::SetMount("disk1s1", "/Volumes/Target", &error)) << error;
    struct stat st;
    // lstat looks at the entry itself, where stat would follow the link and report the folder
    // behind it.
    ASSERT_EQ(::lstat(Host("/Volumes/Target").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    std::ofstream(Host("/Volumes/Target/file.txt")) << "on the volume";
    EXPECT_EQ(Read(m_machine / "volumes/disk1s1/file.txt"), "on the volume");
    // A path with the links followed is still a path of the mounted volume.
    const std::string real = fs::canonical(Host("/Volumes/Target/file.txt")).string();
    EXPECT_EQ(real, fs::canonical(m_machine / "volumes/disk1s1/file.txt").string());
    // The reverse of HostPath for a mounted volume: the host folder is replaced by the mount point
    // and the rest of the path is kept. A volume that is not mounted has no such path and gives
    // nullopt.
    EXPECT_EQ(volumes::MacPathOfHostPath(m_machine / "volumes/disk1s1/file.txt"),
              "/Volumes/Target/file.txt");
    EXPECT_EQ(volumes::MacPathOfHostPath(m_machine / "volumes/disk1s1"), "/Volumes/Target");
    EXPECT_EQ(volumes::MacPathOfHostPath(m_machine / "volumes/disk9s1/x"), std::nullopt);

    // Moved, then unmounted: the files stay with the volume.
    ASSERT_TRUE(volumes::SetMount("disk1s1", "/Volumes/Moved", &error)) << error;
    EXPECT_FALSE(fs::exists(Host("/Volumes/Target")));
    EXPECT_EQ(Read(Host("/Volumes/Moved/file.txt")), "on the volume");
    ASSERT_TRUE(volumes::SetMount("disk1s1", "", &error)) << error;
    // lstat would still find a link whose target is gone, so a failure here proves that the link
    // itself was removed.
    EXPECT_NE(::lstat(Host("/Volumes/Moved").c_str(), &st), 0);
    EXPECT_EQ(volumes::MacPathOfHostPath(m_machine / "volumes/disk1s1/file.txt"), std::nullopt)
        << "not mounted: no macOS path reaches it";
    EXPECT_EQ(Read(m_machine / "volumes/disk1s1/file.txt"), "on the volume");

    // A folder with files of its own is not taken over.
    m_machine.WriteFile("root/Volumes/Busy/mine.txt", "mine");
    // The mount succeeds, but the folder stays a real one with its own file, and the volume's
    // files do not show there.
    ASSERT_TRUE(volumes::SetMount("disk1s1", "/Volumes/Busy", &error)) << error;
    EXPECT_EQ(Read(Host("/Volumes/Busy/mine.txt")), "mine");
    EXPECT_FALSE(fs::exists(Host("/Volumes/Busy/file.txt")));

    // A file system made anew on the partition starts with no files; the
    // old ones are put aside. The HFS+ header's creation date tells them
    // apart.
    ASSERT_TRUE(volumes::SetMount("disk1s1", "", &error)) << error;
    auto disk = simmac::LoadDisk(1, &error);
    ASSERT_TRUE(disk) << error;
    // An HFS+ volume header starts 1024 bytes into its partition, so the place in the image is the
    // partition's offset plus 1024.
    const uint64_t header = disk->FindPartition(1)->offset + 1024;
    auto write_header = [&](const char* created) {
        // Opened for both reading and writing, because an output-only stream would cut the image
        // to nothing before the header is written.
        std::fstream f(m_machine / "disks/disk1.img",
                       std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(std::streamoff(header));
        // The signature "H+" and the version 4 as two big-endian bytes. The length is given
        // because the zero byte would end a C string; the creation date follows at byte 16 of the
        // header.
        f.write("H+\0\4", 4);
        f.seekp(std::streamoff(header + 16));
        f.write(created, 4);
    };
    // Formatted: the files of the partition without a file system go aside.
    write_header("\xE0\x01\x02\x03");
    ASSERT_TRUE(volumes::SetMount("disk1s1", "/Volumes/Target", &error)) << error;
    EXPECT_FALSE(fs::exists(Host("/Volumes/Target/file.txt")));
    EXPECT_EQ(Read(m_machine / "volumes/disk1s1.replaced-1/file.txt"), "on the volume");
    std::ofstream(Host("/Volumes/Target/second.txt")) << "second";
    // Unmounting and mounting again with the header unchanged must not put the files aside; two
    // rounds show that this holds repeatedly.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(volumes::SetMount("disk1s1", "", &error)) << error;
        ASSERT_TRUE(volumes::SetMount("disk1s1", "/Volumes/Target", &error)) << error;
    }
    EXPECT_EQ(Read(Host("/Volumes/Target/second.txt")), "second") << "the same file system";
    // Formatted again.
    ASSERT_TRUE(volumes::SetMount("disk1s1", "", &error)) << error;
    // Differs from the earlier date in its last byte only, 03 to 04, which is one second: the
    // smallest change has to count as a new file system. Its old files go to the next free number,
    // replaced-2.
    write_header("\xE0\x01\x02\x04");
    ASSERT_TRUE(volumes::SetMount("disk1s1", "/Volumes/Target", &error)) << error;
    EXPECT_TRUE(fs::is_directory(Host("/Volumes/Target")));
    EXPECT_FALSE(fs::exists(Host("/Volumes/Target/second.txt")));
    EXPECT_EQ(Read(m_machine / "volumes/disk1s1.replaced-2/second.txt"), "second");

    // The running system's volume is root/ itself.
    EXPECT_EQ(volumes::FilesPath("disk1s1"), m_machine / "volumes/disk1s1");
    // A name that is not of the form diskNsM gives an empty path, so neither "../x" nor the raw
    // device name is turned into a folder under volumes/.
    EXPECT_EQ(volumes::FilesPath("../x"), "");
    EXPECT_EQ(volumes::FilesPath("rdisk1s1"), "");
}

// The sample machine's recovery volume as the recovery-disk builder meets
// it: mounted through DiskArbitration, its image attached, read, detached,
// and every disk image of the machine as it was.
TEST(SampleRecovery, TheSystemsRecoveryVolumeHoldsTheBaseSystemImage) {
    ORV_REQUIRE_TOOL("tar", "gzip", "sgdisk", "sha256sum");
    testing::TempDir place;
    std::string out;
    // Never on disk0: the recovery volume goes on the system's disk only.
    EXPECT_FALSE(testing::MakeSampleMac(place / "mac", &out, "disk0s2", "--recovery"));
    EXPECT_NE(out.find("--recovery needs --running-from disk2s1"), std::string::npos) << out;
    ASSERT_TRUE(testing::MakeSampleMac(place / "mac", &out, "disk2s1", "--recovery")) << out;
    // Points the calls below at the new machine. It is declared after place, so the setting is
    // undone before the temporary folder goes.
    testing::ScopedEnv root("SIMMAC_ROOT", place / "mac");
    std::map<std::string, std::string> before;
    // The digests are taken before anything is mounted or attached and compared at the very end,
    // so every step between is covered.
    for (const char* d : {"disk0", "disk1", "disk2"}) {
        before[d] = testing::SparseSha256Of(place / ("mac/disks/" + std::string(d) + ".img"));
    }
    auto recovery = volumes::FindVolume("disk2s2");
    ASSERT_TRUE(recovery);
    EXPECT_EQ(recovery->content, volumes::kContentAppleBoot);
    EXPECT_EQ(recovery->name, "Recovery HD");
    EXPECT_FALSE(volumes::MountPoint("disk2s2")) << "an Apple boot volume is not mounted at start";

    DASessionRef session = DASessionCreate(nullptr);
    DADiskRef disk = DADiskCreateFromBSDName(nullptr, session, "disk2s2");
    ASSERT_NE(disk, nullptr);
    DAReturn answer = -1;
    DASessionScheduleWithRunLoop(session, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
    // No path is given, so DiskArbitration picks the mount point; the image path below relies on
    // this being /Volumes/Recovery HD. The wait uses the same -1 marker and five-second limit as
    // the eject test.
    DADiskMountWithArguments(
        disk, nullptr, kDADiskMountOptionDefault,
        [](DADiskRef, DADissenterRef d, void* c) {
            *static_cast<DAReturn*>(c) = d ? DADissenterGetStatus(d) : 0;
        },
        &answer, nullptr);
    for (int i = 0; i < 100 && answer == -1; ++i) {
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, true);
    }
    ASSERT_EQ(answer, 0);
    DASessionUnscheduleFromRunLoop(session, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
    CFRelease(disk);
    CFRelease(session);
    const std::string image = "/Volumes/Recovery HD/com.apple.recovery.boot/BaseSystem.dmg";
    ASSERT_TRUE(fs::exists(simmac::HostPath(image)));

    ToolRun r =
        RunTool({"/usr/bin/hdiutil", "attach", "-readonly", "-owners", "on", "-nobrowse", image});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    // This machine has disk0 to disk2 of its own, so the image becomes disk3.
    EXPECT_NE(r.out.find("/dev/disk3s1"), std::string::npos) << r.out;
    const std::string base = simmac::HostPath("/Volumes/OS X Base System");
    for (const char* f :
         {"System/Library/PrelinkedKernels/prelinkedkernel", "System/Library/CoreServices/boot.efi",
          "System/Library/CoreServices/PlatformSupport.plist",
          "System/Library/CoreServices/SystemVersion.plist",
          "System/Installation/CDIS/macOS Utilities.app/Contents/Resources/Utilities.plist",
          "System/Installation/CDIS/macOS Utilities.app/Contents/Resources/German.lproj/"
          "Localizable.strings"}) {
        EXPECT_TRUE(fs::is_regular_file(base + "/" + f)) << f;
    }
    EXPECT_TRUE(fs::is_directory(base + "/Library"));
    EXPECT_FALSE(fs::exists(base + "/Library/LaunchDaemons"));
    // The Utilities list is a property list with its buttons.
    std::ifstream list(base +
                       "/System/Installation/CDIS/macOS Utilities.app/Contents/Resources/"
                       "Utilities.plist");
    std::stringstream text;
    text << list.rdbuf();
    const std::string bytes = text.str();
    CFDataRef data = CFDataCreate(nullptr, reinterpret_cast<const uint8_t*>(bytes.data()),
                                  CFIndex(bytes.size()));
    CFPropertyListRef plist =
        CFPropertyListCreateWithData(nullptr, data, kCFPropertyListImmutable, nullptr, nullptr);
    CFRelease(data);
    auto buttons = static_cast<CFArrayRef>(Get(plist, "Buttons"));
    // Needed before the count, because CFArrayGetCount must not be given null. The array is
    // borrowed, so the property list is released only after it.
    ASSERT_NE(buttons, nullptr);
    EXPECT_EQ(CFArrayGetCount(buttons), 1);
    CFRelease(plist);

    r = RunTool({"/usr/bin/hdiutil", "detach", "/dev/disk3"});
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    // The detach has been done by now, so the comparison also covers whatever it writes; attaching
    // read-only and detaching must leave all three images as they were.
    for (auto& [d, sum] : before) {
        EXPECT_EQ(testing::SparseSha256Of(place / ("mac/disks/" + d + ".img")), sum) << d;
    }
}

}  // namespace
}  // namespace plat
