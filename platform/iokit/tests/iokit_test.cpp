/*
 * Compares the simulated IORegistry with independent readings of the same disk images and with the
 * JSON files that describe them. Small owners release handles and CF references, and helpers turn
 * entries into text, so most checks compare strings. One fixture uses a shared sample machine and
 * counts live handles around each test; the other builds its own disks, then edits them to see
 * which queries notice. The last test sets up a logical volume over two disks, where an entry has
 * more than one parent. SIMMAC_ROOT selects the machine, so it must be set before the first query.
 */
#include "iokit/iokit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "simmac/json.h"
#include "testing/sample_machine.h"

namespace plat {
namespace {

using testing::Quote;
using testing::RunShell;

// Put in front of a command so that the partition tools are found even when the user's PATH lacks
// the system directories. The trailing space separates the assignment from the command.
const char kTools[] = "PATH=\"$PATH:/sbin:/usr/sbin\" ";

// A handle released at the end of a scope.
struct Obj {
    // Takes over the caller's reference without retaining it. Zero means no object, so a failed
    // lookup can be wrapped too and is not released.
    explicit Obj(io_object_t h = 0) : h(h) {}
    ~Obj() {
        if (h) {
            IOObjectRelease(h);
        }
    }
    Obj(const Obj&) = delete;
    Obj& operator=(const Obj&) = delete;
    // Clearing the source leaves one owner, so the handle is released once.
    Obj(Obj&& o) noexcept : h(o.h) { o.h = 0; }
    io_object_t h;
};

// Owns a CF reference obtained from a Create or Copy call. A borrowed value from a Get call must
// not be wrapped, as it would be released once too often.
struct Cf {
    explicit Cf(CFTypeRef r) : r(r) {}
    ~Cf() {
        if (r) {
            CFRelease(r);
        }
    }
    Cf(const Cf&) = delete;
    Cf& operator=(const Cf&) = delete;
    CFTypeRef r;
};

// The caller owns the returned string, which is why Prop wraps it at once.
CFStringRef Key(const std::string& k) {
    return CFStringCreateWithCString(nullptr, k.c_str(), kCFStringEncodingUTF8);
}

// Null and values of another type give a marker text, so a comparison fails with a readable
// message instead of a bad cast.
std::string Text(CFTypeRef v) {
    if (!v || CFGetTypeID(v) != CFStringGetTypeID()) {
        return "(not a string)";
    }
    return CFStringGetCStringPtr(static_cast<CFStringRef>(v), kCFStringEncodingUTF8);
}

// A property of an entry as text: strings as they are, numbers in decimal,
// booleans as true/false; "(none)" when absent.
std::string Prop(io_object_t e, const std::string& key) {
    Cf k(Key(key));
    Cf v(IORegistryEntryCreateCFProperty(e, static_cast<CFStringRef>(k.r), nullptr, 0));
    if (!v.r) {
        return "(none)";
    }
    CFTypeID t = CFGetTypeID(v.r);
    if (t == CFStringGetTypeID()) {
        return Text(v.r);
    }
    if (t == CFBooleanGetTypeID()) {
        return CFBooleanGetValue(static_cast<CFBooleanRef>(v.r)) ? "true" : "false";
    }
    if (t == CFNumberGetTypeID()) {
        // Read as 64 bits, since media sizes and offsets are in bytes and can pass the 32-bit
        // range.
        int64_t n = 0;
        CFNumberGetValue(static_cast<CFNumberRef>(v.r), kCFNumberSInt64Type, &n);
        return std::to_string(n);
    }
    return "(other)";
}

// Looks up a media entry by its BSD name. The matching call consumes the dictionary, so nothing is
// left to release but the handle, which is 0 when no entry matches.
Obj Media(const char* bsd) {
    return Obj(IOServiceGetMatchingService(kIOMainPortDefault,
                                           IOBSDNameMatching(kIOMainPortDefault, 0, bsd)));
}

// Lists the matches in registry order, by BSD name or, for entries without one such as schemes, by
// registry name. The matching dictionary is consumed by the call, so callers pass a fresh one and
// do not release it.
std::vector<std::string> Names(CFDictionaryRef matching) {
    io_iterator_t it = 0;
    EXPECT_EQ(IOServiceGetMatchingServices(kIOMainPortDefault, matching, &it), kIOReturnSuccess);
    std::vector<std::string> out;
    while (io_object_t o = IOIteratorNext(it)) {
        std::string bsd = Prop(o, kIOBSDNameKey);
        if (bsd == "(none)") {
            io_name_t name;
            IORegistryEntryGetName(o, name);
            bsd = name;
        }
        out.push_back(bsd);
        // Each object the iterator gives is a reference of its own, separate from the iterator
        // released after the loop. The fixture's handle count would show either one if it were
        // kept.
        IOObjectRelease(o);
    }
    IOObjectRelease(it);
    return out;
}

std::string ClassOf(io_object_t o) {
    io_name_t name;
    EXPECT_EQ(IOObjectGetClass(o, name), kIOReturnSuccess);
    return name;
}

// Points the registry at the shared sample machine and checks that each test gives back all the
// handles it took. Locals of the test body are destroyed before TearDown runs, so handles held by
// Obj are already gone when the count is compared.
class SampleRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        m_root = testing::SharedSampleMac(&why);
        if (m_root.empty()) {
            ORV_TOOL_MISSING(why);
        }
        // Set before the count below is taken. It is held by pointer because the root is known
        // only here, not when the fixture is constructed.
        m_env = std::make_unique<testing::ScopedEnv>("SIMMAC_ROOT", m_root);
        m_live = iokit::LiveObjectCount();
    }
    void TearDown() override {
        // Without a root no baseline was taken, so there is nothing to compare.
        if (!m_root.empty()) {
            EXPECT_EQ(iokit::LiveObjectCount(), m_live) << "handles left unreleased";
        }
    }
    std::string Image(int n) const { return m_root + "/disks/disk" + std::to_string(n) + ".img"; }

    std::string m_root;
    std::unique_ptr<testing::ScopedEnv> m_env;
    size_t m_live = 0;
};

// Takes sgdisk's reading of the image as the truth for the whole disk and its three partitions, so
// the registry is checked against a separate parser and not against numbers written here.
TEST_F(SampleRegistry, GptMediaAnswerWhatSgdiskReports) {
    ORV_REQUIRE_TOOL("sgdisk");
    std::string out;
    ASSERT_EQ(RunShell(kTools + std::string("sgdisk -p ") + Quote(Image(0)), &out), 0) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(Disk .*: (\d+) sectors)"))) << out;
    uint64_t sectors = std::stoull(m[1]);
    {
        Obj whole = Media("disk0");
        ASSERT_TRUE(whole.h);
        // The tool counts sectors and the registry answers in bytes, at 512 bytes a sector.
        EXPECT_EQ(Prop(whole.h, kIOMediaSizeKey), std::to_string(sectors * 512));
        EXPECT_EQ(Prop(whole.h, kIOMediaWholeKey), "true");
        EXPECT_EQ(Prop(whole.h, kIOMediaLeafKey), "false");
        EXPECT_EQ(Prop(whole.h, kIOMediaContentKey), "GUID_partition_scheme");
        EXPECT_EQ(Prop(whole.h, kIOBSDUnitKey), "0");
        EXPECT_EQ(Prop(whole.h, kIOMediaPreferredBlockSizeKey), "512");
        EXPECT_EQ(Prop(whole.h, kIOMediaPartitionIDKey), "(none)");
    }
    for (int n = 1; n <= 3; ++n) {
        ASSERT_EQ(
            RunShell(kTools + std::string("sgdisk -i ") + std::to_string(n) + " " + Quote(Image(0)),
                     &out),
            0)
            << out;
        // Captures the tool's output by reference, so it reads the text of the partition in the
        // current pass. It returns the first group of the pattern, or an empty string after
        // reporting a failed match.
        auto field = [&](const char* re) {
            std::smatch f;
            EXPECT_TRUE(std::regex_search(out, f, std::regex(re))) << re << "\n" << out;
            return f.size() > 1 ? f[1].str() : std::string();
        };
        uint64_t first = std::stoull(field(R"(First sector: (\d+))"));
        uint64_t last = std::stoull(field(R"(Last sector: (\d+))"));
        std::string bsd = "disk0s" + std::to_string(n);
        Obj p = Media(bsd.c_str());
        ASSERT_TRUE(p.h) << bsd;
        EXPECT_EQ(Prop(p.h, kIOBSDNameKey), bsd);
        EXPECT_EQ(Prop(p.h, kIOBSDUnitKey), "0");
        EXPECT_EQ(Prop(p.h, kIOMediaPartitionIDKey), std::to_string(n));
        EXPECT_EQ(Prop(p.h, kIOMediaBaseKey), std::to_string(first * 512));
        // The last sector belongs to the partition, hence the added one: sectors 2048 to 4095 are
        // 2048 sectors, or 1048576 bytes.
        EXPECT_EQ(Prop(p.h, kIOMediaSizeKey), std::to_string((last - first + 1) * 512));
        EXPECT_EQ(Prop(p.h, kIOMediaContentKey), field(R"(Partition GUID code: (\S+))"));
        EXPECT_EQ(Prop(p.h, kIOMediaUUIDKey), field(R"(Partition unique GUID: (\S+))"));
        EXPECT_EQ(Prop(p.h, kIOMediaWholeKey), "false");
        EXPECT_EQ(Prop(p.h, kIOMediaLeafKey), "true");
        EXPECT_EQ(Prop(p.h, kIOMediaWritableKey), "true");
        EXPECT_EQ(Prop(p.h, kIOMediaRemovableKey), "false");
        io_name_t name;
        ASSERT_EQ(IORegistryEntryGetName(p.h, name), kIOReturnSuccess);
        EXPECT_EQ(name, field(R"(Partition name: '([^']*)')"));
    }
    // Neither a partition number past the last one nor a missing disk yields an entry.
    EXPECT_EQ(Media("disk0s4").h, 0u);
    EXPECT_EQ(Media("disk7").h, 0u);
}

// Does for an MBR disk what the test above does for GPT, with sfdisk's JSON as the reference.
TEST_F(SampleRegistry, MbrMediaAnswerWhatSfdiskReports) {
    ORV_REQUIRE_TOOL("sfdisk");
    std::string out;
    // Standard error is dropped so that warnings cannot mix with the JSON parsed below.
    ASSERT_EQ(RunShell(kTools + std::string("sfdisk -J ") + Quote(Image(1)) + " 2>/dev/null", &out),
              0)
        << out;
    std::string error;
    auto doc = json::Parse(out, &error);
    ASSERT_TRUE(doc) << error;
    const json::Value& parts = *doc->Find("partitiontable")->Find("partitions");
    ASSERT_EQ(parts.size(), 1u);
    Obj whole = Media("disk1");
    EXPECT_EQ(Prop(whole.h, kIOMediaContentKey), "FDisk_partition_scheme");
    Obj p = Media("disk1s1");
    ASSERT_TRUE(p.h);
    // Start and size are given in sectors and are turned into bytes for the comparison.
    EXPECT_EQ(Prop(p.h, kIOMediaBaseKey),
              std::to_string(parts[0].Find("start")->AsInteger() * 512));
    EXPECT_EQ(Prop(p.h, kIOMediaSizeKey), std::to_string(parts[0].Find("size")->AsInteger() * 512));
    // Pins the type the sample uses, so the content name checked next is known to come from
    // hexadecimal 0c.
    EXPECT_EQ(parts[0].Find("type")->AsString(), "c");
    EXPECT_EQ(Prop(p.h, kIOMediaContentKey), "DOS_FAT_32");
    EXPECT_EQ(Prop(p.h, kIOMediaPartitionIDKey), "1");
    EXPECT_EQ(Prop(p.h, kIOMediaUUIDKey), "(none)");
    EXPECT_EQ(Prop(p.h, kIOBSDUnitKey), "1");
}

// Checks which entries each kind of matching dictionary selects, and that media come out disk by
// disk with the whole disk ahead of its partitions.
TEST_F(SampleRegistry, MatchingAndIterationOrder) {
    EXPECT_EQ(
        Names(IOServiceMatching(kIOMediaClass)),
        (std::vector<std::string>{"disk0", "disk0s1", "disk0s2", "disk0s3", "disk1", "disk1s1"}));

    // Names consumes this dictionary, so it is not released here.
    CFMutableDictionaryRef whole = IOServiceMatching(kIOMediaClass);
    CFDictionarySetValue(whole, CFSTR(kIOMediaWholeKey), kCFBooleanTrue);
    EXPECT_EQ(Names(whole), (std::vector<std::string>{"disk0", "disk1"}));

    CFMutableDictionaryRef efi = IOServiceMatching(kIOMediaClass);
    CFMutableDictionaryRef props = CFDictionaryCreateMutable(nullptr, 0, nullptr, nullptr);
    CFDictionarySetValue(props, CFSTR(kIOMediaContentKey),
                         CFSTR("C12A7328-F81F-11D2-BA4B-00A0C93EC93B"));
    CFDictionarySetValue(efi, CFSTR(kIOPropertyMatchKey), props);
    // The outer dictionary holds its own reference to props, which keeps the nested match alive
    // for the query.
    CFRelease(props);
    EXPECT_EQ(Names(efi), (std::vector<std::string>{"disk0s1"}));

    EXPECT_EQ(Names(IOServiceMatching("IOGUIDPartitionScheme")),
              (std::vector<std::string>{"IOGUIDPartitionScheme"}));
    // The ten are six media, two partition schemes and two drivers, one scheme and one driver for
    // each disk. Matching a base class therefore finds its subclasses.
    EXPECT_EQ(Names(IOServiceMatching("IOStorage")).size(), 10u)
        << "media, schemes and drivers are all storage objects";
    EXPECT_EQ(Names(IOServiceMatching("NoSuchClass")).size(), 0u);
    EXPECT_EQ(Names(IOServiceNameMatching("MacBookPro14,1")),
              (std::vector<std::string>{"MacBookPro14,1"}));
    EXPECT_EQ(IOServiceGetMatchingService(kIOMainPortDefault,
                                          IOServiceNameMatching("Apple T2 Controller")),
              0u);
}

// Starts at the USB partition and climbs to the platform, then goes back down from the whole disk.
// Facts about the device sit on entries above the media, so reaching them depends on the plane and
// on the search options.
TEST_F(SampleRegistry, TheTreeCarriesDeviceFactsAboveTheMedia) {
    Obj part = Media("disk1s1");
    ASSERT_TRUE(part.h);
    EXPECT_TRUE(IOObjectConformsTo(part.h, "IOService"));
    EXPECT_FALSE(IOObjectConformsTo(part.h, "IOBlockStorageDriver"));
    EXPECT_EQ(Prop(part.h, kIOMediaRemovableKey), "true") << "from disk1.json";
    EXPECT_EQ(Prop(part.h, kIOMediaEjectableKey), "true");

    // Up: scheme, whole media, driver, device, controller, platform.
    io_iterator_t it = 0;
    // The walk does not give the starting entry itself, so the first class seen is the scheme and
    // not the partition.
    ASSERT_EQ(IORegistryEntryCreateIterator(
                  part.h, kIOServicePlane,
                  kIORegistryIterateRecursively | kIORegistryIterateParents, &it),
              kIOReturnSuccess);
    std::vector<std::string> classes;
    while (io_object_t o = IOIteratorNext(it)) {
        classes.push_back(ClassOf(o));
        IOObjectRelease(o);
    }
    IOObjectRelease(it);
    EXPECT_EQ(classes,
              (std::vector<std::string>{"IOFDiskPartitionScheme", "IOMedia", "IOBlockStorageDriver",
                                        "IOSCSIPeripheralDeviceType00", "IOUSBHostDevice",
                                        "IOPlatformExpertDevice"}));

    Cf proto(IORegistryEntrySearchCFProperty(
        part.h, kIOServicePlane, CFSTR(kIOPropertyProtocolCharacteristicsKey), nullptr,
        kIORegistryIterateRecursively | kIORegistryIterateParents));
    // The value is a dictionary copied for the caller; the strings read from it below are
    // borrowed.
    ASSERT_TRUE(proto.r);
    auto dict = static_cast<CFDictionaryRef>(proto.r);
    EXPECT_EQ(Text(CFDictionaryGetValue(dict, CFSTR(kIOPropertyPhysicalInterconnectTypeKey))),
              "USB");
    EXPECT_EQ(Text(CFDictionaryGetValue(dict, CFSTR(kIOPropertyPhysicalInterconnectLocationKey))),
              "External");
    // Without the options only the entry itself is searched.
    EXPECT_EQ(
        IORegistryEntrySearchCFProperty(part.h, kIOServicePlane,
                                        CFSTR(kIOPropertyProtocolCharacteristicsKey), nullptr, 0),
        nullptr);

    // Device and controller: the model and the serial, found from above.
    Obj whole = Media("disk1");
    io_registry_entry_t driver = 0, device = 0, controller = 0;
    ASSERT_EQ(IORegistryEntryGetParentEntry(whole.h, kIOServicePlane, &driver), kIOReturnSuccess);
    // Each parent is a new reference, wrapped as soon as its call has succeeded so that a later
    // failed assertion still releases it.
    Obj d1(driver);
    ASSERT_EQ(IORegistryEntryGetParentEntry(driver, kIOServicePlane, &device), kIOReturnSuccess);
    Obj d2(device);
    ASSERT_EQ(IORegistryEntryGetParentEntry(device, kIOServicePlane, &controller),
              kIOReturnSuccess);
    Obj d3(controller);
    Cf chars(IORegistryEntryCreateCFProperty(device, CFSTR(kIOPropertyDeviceCharacteristicsKey),
                                             nullptr, 0));
    ASSERT_TRUE(chars.r);
    auto dc = static_cast<CFDictionaryRef>(chars.r);
    EXPECT_EQ(Text(CFDictionaryGetValue(dc, CFSTR(kIOPropertyVendorNameKey))), "Generic");
    EXPECT_EQ(Text(CFDictionaryGetValue(dc, CFSTR(kIOPropertyProductNameKey))), "Flash Disk");
    // Without the parents option the search runs downwards from the controller, the opposite of
    // the protocol search above.
    Cf serial(IORegistryEntrySearchCFProperty(controller, kIOServicePlane,
                                              CFSTR(kIOPropertyProductSerialNumberKey), nullptr,
                                              kIORegistryIterateRecursively));
    EXPECT_EQ(Text(serial.r), "SIMUSB0001");

    // Children of the whole disk: its scheme, then its one partition.
    io_iterator_t kids = 0;
    ASSERT_EQ(IORegistryEntryCreateIterator(whole.h, kIOServicePlane, kIORegistryIterateRecursively,
                                            &kids),
              kIOReturnSuccess);
    // An iterator is a handle like any other and counts as live until it is released.
    Obj k(kids);
    Obj first(IOIteratorNext(kids));
    EXPECT_EQ(ClassOf(first.h), "IOFDiskPartitionScheme");
    Obj second(IOIteratorNext(kids));
    // Compared with IOObjectIsEqualTo because separate lookups of one entry may give different
    // handle numbers.
    EXPECT_TRUE(IOObjectIsEqualTo(second.h, part.h));
    EXPECT_EQ(IOIteratorNext(kids), 0u);
    // Resetting starts the walk over, and the entry given again is a fresh reference that needs
    // its own owner.
    IOIteratorReset(kids);
    Obj again(IOIteratorNext(kids));
    EXPECT_TRUE(IOObjectIsEqualTo(again.h, first.h));

    Obj root(IORegistryGetRootEntry(kIOMainPortDefault));
    // Starts at 7 so that the zero checked below proves the failing call cleared its output.
    io_registry_entry_t none = 7;
    EXPECT_EQ(IORegistryEntryGetParentEntry(root.h, kIOServicePlane, &none), kIOReturnNoDevice);
    EXPECT_EQ(none, 0u);
    Cf model(IORegistryEntryCreateCFProperty(root.h, CFSTR("model"), nullptr, 0));
    ASSERT_TRUE(model.r);
    // The model is stored as data, not as a string, and the comparison relies on a terminating
    // zero among its bytes.
    EXPECT_STREQ(reinterpret_cast<const char*>(CFDataGetBytePtr(static_cast<CFDataRef>(model.r))),
                 "MacBookPro14,1");
}

// Uses handles after release, through retain and release, and in the wrong role. Each misuse must
// come back as an error or an empty result.
TEST_F(SampleRegistry, HandlesAreCountedAndCheckedOnUse) {
    size_t before = iokit::LiveObjectCount();
    // The number is copied out before the temporary dies at the end of the statement, which leaves
    // a stale handle to probe.
    io_object_t h = Media("disk0").h;  // released at once by the temporary
    EXPECT_EQ(iokit::LiveObjectCount(), before);
    EXPECT_EQ(IOObjectRelease(h), kIOReturnBadArgument) << "a released handle is gone";
    io_name_t name;
    EXPECT_EQ(IOObjectGetClass(h, name), kIOReturnBadArgument);
    EXPECT_EQ(IORegistryEntryCreateCFProperty(h, CFSTR(kIOBSDNameKey), nullptr, 0), nullptr);

    Obj e = Media("disk0");
    // Retain adds a second reference to the same handle, so one release leaves the entry usable
    // and the destructor of e gives back the last one.
    ASSERT_EQ(IOObjectRetain(e.h), kIOReturnSuccess);
    EXPECT_EQ(IOObjectRelease(e.h), kIOReturnSuccess);
    EXPECT_EQ(Prop(e.h, kIOBSDNameKey), "disk0") << "still held once";
    EXPECT_EQ(IOObjectRelease(0), kIOReturnBadArgument);
    CFMutableDictionaryRef props = nullptr;
    ASSERT_EQ(IORegistryEntryCreateCFProperties(e.h, &props, nullptr, 0), kIOReturnSuccess);
    EXPECT_EQ(Text(CFDictionaryGetValue(props, CFSTR(kIOBSDNameKey))), "disk0");
    CFRelease(props);
    io_iterator_t it = 0;
    // A plane the registry does not offer is refused, and a media handle is not accepted as an
    // iterator below.
    EXPECT_EQ(IORegistryEntryCreateIterator(e.h, "IODeviceTree", 0, &it), kIOReturnBadArgument);
    EXPECT_FALSE(IOIteratorIsValid(e.h));
    EXPECT_EQ(IOServiceGetMatchingService(kIOMainPortDefault, nullptr), 0u);
}

// A machine of its own: overrides, a blank disk, a broken description.
class OwnRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("sfdisk");
        std::string out;
        // Lays out disk2 with two 16 MiB partitions. One is 32768 sectors long, so the first runs
        // from 2048 and the second starts at 34816. The other two images get no partition table.
        ASSERT_EQ(
            RunShell("mkdir -p " + Quote(m_dir / "disks") + " && cd " + Quote(m_dir / "disks") +
                         " && truncate -s 64M disk2.img && truncate -s 1M disk4.img"
                         " && truncate -s 1M disk3.img"
                         " && printf 'label: dos\\nstart=2048, size=16M, type=7\\n"
                         "start=34816, size=16M, type=83\\n' | " +
                         kTools + "sfdisk -q disk2.img",
                     &out),
            0)
            << out;
        // Covers the kinds of override at once: plain flags, added media properties, a replaced
        // device property, and a partition with one value changed, one removed and one added.
        std::ofstream(m_dir / "disks/disk2.json") << R"({
          "writable": false, "internal": false, "protocol": "Virtual Interface",
          "media": {"CoreStorage": true, "Content Hint": "Custom"},
          "device": {"Device Characteristics": {"Product Name": "Image"}},
          "partitions": {"1": {"Content": "Overridden", "Base": null, "Extra": [1, "two", 3.5]}}
        })";
        // The number 1 is not accepted as a boolean, which makes this description invalid on
        // purpose.
        std::ofstream(m_dir / "disks/disk3.json") << R"({"removable": 1})";
        std::ofstream(m_dir / "system.json") << R"({"os": {"version": "14.4"},
          "sip": {"csr_active_config": 0}, "root_volume": "disk2s1", "t2_controller": true})";
    }
    // Declared before m_env, whose initializer needs the path. Members are destroyed in reverse,
    // so the variable is dealt with before the directory goes.
    testing::TempDir m_dir;
    testing::ScopedEnv m_env{"SIMMAC_ROOT", m_dir.path()};
};

TEST_F(OwnRegistry, DiskDescriptionsOverrideTheImage) {
    ::testing::internal::CaptureStderr();
    // This is the query that reads the descriptions, so the capture has to start before it. The
    // broken disk3 is dropped with a message while the other disks still answer.
    EXPECT_EQ(Names(IOServiceMatching(kIOMediaClass)),
              (std::vector<std::string>{"disk2", "disk2s1", "disk2s2", "disk4"}));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("disk3.json: removable must be true or false; left out of the IORegistry"),
              std::string::npos)
        << err;

    Obj whole = Media("disk2");
    EXPECT_EQ(Prop(whole.h, "CoreStorage"), "true");
    EXPECT_EQ(Prop(whole.h, kIOMediaContentHintKey), "Custom");
    EXPECT_EQ(Prop(whole.h, kIOMediaWritableKey), "false");
    Cf proto(IORegistryEntrySearchCFProperty(
        whole.h, kIOServicePlane, CFSTR(kIOPropertyProtocolCharacteristicsKey), nullptr,
        kIORegistryIterateRecursively | kIORegistryIterateParents));
    auto pc = static_cast<CFDictionaryRef>(proto.r);
    EXPECT_EQ(Text(CFDictionaryGetValue(pc, CFSTR(kIOPropertyPhysicalInterconnectTypeKey))),
              "Virtual Interface");
    // The location comes from the internal flag being false, the type from the protocol text.
    EXPECT_EQ(Text(CFDictionaryGetValue(pc, CFSTR(kIOPropertyPhysicalInterconnectLocationKey))),
              "External");
    // "device" replaces a whole property: the characteristics are only the name.
    Cf dc(IORegistryEntrySearchCFProperty(
        whole.h, kIOServicePlane, CFSTR(kIOPropertyDeviceCharacteristicsKey), nullptr,
        kIORegistryIterateRecursively | kIORegistryIterateParents));
    EXPECT_EQ(CFDictionaryGetCount(static_cast<CFDictionaryRef>(dc.r)), 1);

    Obj p1 = Media("disk2s1");
    EXPECT_EQ(Prop(p1.h, kIOMediaContentKey), "Overridden");
    EXPECT_EQ(Prop(p1.h, kIOMediaBaseKey), "(none)") << "null removes";
    Cf extra(IORegistryEntryCreateCFProperty(p1.h, CFSTR("Extra"), nullptr, 0));
    ASSERT_TRUE(extra.r);
    EXPECT_EQ(CFArrayGetCount(static_cast<CFArrayRef>(extra.r)), 3);
    Obj p2 = Media("disk2s2");
    // No description names this partition, so its content still comes from type 83 in the table.
    // Its base is 34816 sectors of 512 bytes, or 17825792.
    EXPECT_EQ(Prop(p2.h, kIOMediaContentKey), "Linux");
    EXPECT_EQ(Prop(p2.h, kIOMediaBaseKey), std::to_string(34816 * 512));

    // With no partition table there is no scheme below the disk, so the whole media is itself a
    // leaf and has no children.
    Obj blank = Media("disk4");
    EXPECT_EQ(Prop(blank.h, kIOMediaLeafKey), "true");
    EXPECT_EQ(Prop(blank.h, kIOMediaContentKey), "");
    io_iterator_t kids = 0;
    ASSERT_EQ(IORegistryEntryGetChildIterator(blank.h, kIOServicePlane, &kids), kIOReturnSuccess);
    EXPECT_EQ(IOIteratorNext(kids), 0u);
    IOObjectRelease(kids);

    // The entry exists because system.json sets t2_controller; the sample machine has none.
    Obj t2(IOServiceGetMatchingService(kIOMainPortDefault,
                                       IOServiceNameMatching("Apple T2 Controller")));
    EXPECT_NE(t2.h, 0u);
}

// Takes a handle, deletes its partition from the image, then asks both ways: a new lookup finds
// nothing, while the old handle still answers with the properties it had.
TEST_F(OwnRegistry, NewQueriesSeeTableChangesOldHandlesKeepTheirs) {
    Obj p2 = Media("disk2s2");
    ASSERT_TRUE(p2.h);
    std::string out;
    ASSERT_EQ(RunShell(kTools + std::string("sfdisk -q --delete ") +
                           Quote(m_dir / "disks/disk2.img") + " 2",
                       &out),
              0)
        << out;
    EXPECT_EQ(Media("disk2s2").h, 0u);
    EXPECT_EQ(Prop(p2.h, kIOBSDNameKey), "disk2s2");
}

// The registry is given again while what it is made of reads the same;
// each source changed in place shows in the next query at once.
TEST_F(OwnRegistry, EachQuerySeesItsSourcesAsTheyAreNow) {
    ::testing::internal::CaptureStderr();
    // Asks once before any change, so that a registry has already been built and the steps below
    // must see it replaced.
    EXPECT_EQ(Prop(Media("disk2s1").h, kIOMediaContentKey), "Overridden");
    // Opening for both reading and writing keeps the rest of the image, where writing alone would
    // truncate it. The stream closes on return, so the byte is in the file before the next query.
    auto poke = [&](uint64_t offset, uint8_t byte) {
        std::fstream f(m_dir / "disks/disk2.img", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(std::streamoff(offset));
        f.put(char(byte));
    };
    // Pairs one change with the query that must show it. The changes are not undone, so later
    // steps run on what earlier ones left.
    struct Step {
        const char* what;
        std::function<void()> change;
        std::function<void()> check;
    };
    // The first offset is the MBR table at 446, plus one slot of 16 bytes, plus 4 for the type
    // byte: 466 holds the type of the second partition, which turns from 83 to 07.
    const Step steps[] = {
        {"a slot's type in sector 0", [&] { poke(446 + 16 + 4, 0x07); },
         [&] { EXPECT_EQ(Prop(Media("disk2s2").h, kIOMediaContentKey), "Windows_NTFS"); }},
        {"a description",
         [&] { std::ofstream(m_dir / "disks/disk3.json") << R"({"removable": true})"; },
         [&] { EXPECT_EQ(Prop(Media("disk3").h, kIOMediaRemovableKey), "true"); }},
        {"the system facts",
         [&] {
             std::ofstream(m_dir / "system.json") << R"({"os": {"version": "14.4"},
               "sip": {"csr_active_config": 0}, "root_volume": "disk2s1", "t2_controller": false})";
         },
         [&] {
             // Wrapped in an owner so that an unexpected match would still be released.
             EXPECT_EQ(Obj(IOServiceGetMatchingService(
                               kIOMainPortDefault, IOServiceNameMatching("Apple T2 Controller")))
                           .h,
                       0u);
         }},
        {"a disk taken away", [&] { std::filesystem::remove(m_dir / "disks/disk4.img"); },
         [&] { EXPECT_EQ(Media("disk4").h, 0u); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // The check follows at once, with no wait between, so a registry refreshed only after a
        // delay would fail here.
        step.change();
        step.check();
    }
    ::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace plat

namespace plat {
namespace {

// The entries an iterator of `entry` gives: class and BSD name (or name).
std::vector<std::string> Walk(io_object_t entry, IOOptionBits options) {
    io_iterator_t it = 0;
    EXPECT_EQ(IORegistryEntryCreateIterator(entry, kIOServicePlane, options, &it),
              kIOReturnSuccess);
    std::vector<std::string> out;
    while (io_object_t o = IOIteratorNext(it)) {
        std::string bsd = Prop(o, kIOBSDNameKey);
        if (bsd == "(none)") {
            io_name_t name;
            IORegistryEntryGetName(o, name);
            bsd = name;
        }
        out.push_back(ClassOf(o) + ":" + bsd);
        IOObjectRelease(o);
    }
    IOObjectRelease(it);
    return out;
}

// A logical volume disk2 over physical volumes on disk0 and disk1.
TEST(CoreStorageRegistry, TheLogicalVolumeHangsBelowAGroupOfItsPhysicalVolumes) {
    ORV_REQUIRE_TOOL("truncate", "sgdisk");
    testing::TempDir dir;
    testing::ScopedEnv env("SIMMAC_ROOT", dir.path());
    std::string out;
    ASSERT_EQ(RunShell("mkdir -p " + Quote(dir / "disks") + " && cd " + Quote(dir / "disks") +
                           " && truncate -s 1M disk0.img disk1.img disk2.img disk3.img",
                       &out),
              0)
        << out;
    // The members are CoreStorage partitions.
    for (const char* d : {"disk0.img", "disk1.img"}) {
        // Creates a fresh table with a single partition filling the disk, typed AF05 for
        // CoreStorage.
        ASSERT_EQ(
            RunShell("sgdisk -o -n 1:0:0 -t 1:AF05 " + Quote(dir / ("disks/" + std::string(d))),
                     &out),
            0)
            << out;
    }
    // The group id G is the link: it stands on the first partition of disk0 and disk1 and again in
    // the media properties of disk2, while disk3 names H, which no partition carries.
    const std::string pv = R"({"partitions": {"1": {"com.apple.corestorage.lvg.uuid": "G"}}})";
    std::ofstream(dir / "disks/disk0.json") << pv;
    std::ofstream(dir / "disks/disk1.json") << pv;
    std::ofstream(dir / "disks/disk2.json")
        << R"({"media": {"CoreStorage": true, "CoreStorage LVG UUID": "G"}})";
    // Marked, but no partition of its group: stays as it is.
    std::ofstream(dir / "disks/disk3.json")
        << R"({"media": {"CoreStorage": true, "CoreStorage LVG UUID": "H"}})";
    std::ofstream(dir / "system.json") << R"({"os": {"version": "10.13.6"},
      "sip": {"csr_active_config": 0}, "root_volume": "disk2"})";

    Obj lv = Media("disk2");
    ASSERT_NE(lv.h, 0u);
    EXPECT_EQ(ClassOf(lv.h), "CoreStorageLogical");
    EXPECT_TRUE(IOObjectConformsTo(lv.h, kIOMediaClass));
    // The temporary owner lives until the end of the statement, so the handle is still valid while
    // its class is read.
    EXPECT_EQ(ClassOf(Media("disk3").h), "IOMedia");
    // Matching IOMedia still finds it, in the place it now has.
    EXPECT_EQ(Names(IOServiceMatching(kIOMediaClass)),
              (std::vector<std::string>{"disk0", "disk0s1", "disk2", "disk1", "disk1s1", "disk3"}));

    // Without recursion only the direct parent comes back, and it is the group, not a driver as
    // for an ordinary whole disk.
    EXPECT_EQ(Walk(lv.h, kIORegistryIterateParents),
              std::vector<std::string>{"CoreStorageGroup:G"});
    io_registry_entry_t group = 0;
    ASSERT_EQ(IORegistryEntryGetParentEntry(lv.h, kIOServicePlane, &group), kIOReturnSuccess);
    Obj g(group);
    EXPECT_EQ(Walk(g.h, kIORegistryIterateParents),
              (std::vector<std::string>{"CoreStoragePhysical:CoreStoragePhysical",
                                        "CoreStoragePhysical:CoreStoragePhysical"}));
    // Every ancestor once: the first member's branch, then the second's.
    const std::vector<std::string> up =
        Walk(lv.h, kIORegistryIterateParents | kIORegistryIterateRecursively);
    // Gives the position of an entry in the walk, or the size of the list when it is absent. That
    // is why both members are first asserted to lie below the size before their order is compared.
    const auto at = [&](const std::string& s) {
        return std::find(up.begin(), up.end(), s) - up.begin();
    };
    ASSERT_LT(size_t(at("IOMedia:disk0s1")), up.size());
    ASSERT_LT(size_t(at("IOMedia:disk1s1")), up.size());
    EXPECT_LT(at("IOMedia:disk0s1"), at("IOMedia:disk1s1"));
    // Both branches end at the platform entry, which must still be listed once.
    EXPECT_EQ(std::count(up.begin(), up.end(), "IOPlatformExpertDevice:Mac"), 1);
    // A property searched upwards is found through the second member too.
    Cf proto(IORegistryEntrySearchCFProperty(
        lv.h, kIOServicePlane, CFSTR(kIOPropertyProtocolCharacteristicsKey), nullptr,
        kIORegistryIterateRecursively | kIORegistryIterateParents));
    EXPECT_TRUE(proto.r);
}

}  // namespace
}  // namespace plat
