// Disks coming and going: the appeared and disappeared callbacks over the
// announcements of run/diskarb.log, and the description keys the
// bootable-media screen reads.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "diskarb/diskarb.h"
#include "testing/test_machine.h"

namespace plat {
namespace {

using plat::testing::TestMachine;

// A mode of the tests' own: callbacks can arrive only while Turn runs the loop in it, so nothing
// is delivered between two turns.
#define kMode CFSTR("DAWatchTestMode")

// Handed to the callbacks as a raw context pointer, so it must outlive each turn in which its
// registration can still be called.
struct Seen {
    std::vector<std::string> appeared;
    std::vector<std::string> disappeared;
};

// The name is copied into a std::string, so nothing of the disk is kept after the call. One test
// registers this for disappearances too, which works because both kinds of callback have the same
// signature.
void OnAppeared(DADiskRef disk, void* context) {
    static_cast<Seen*>(context)->appeared.push_back(DADiskGetBSDName(disk));
}

void OnDisappeared(DADiskRef disk, void* context) {
    static_cast<Seen*>(context)->disappeared.push_back(DADiskGetBSDName(disk));
}

// Works on a copy, so Seen keeps the order in which the calls came. Used where the order between
// devices is not what the test checks.
std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// The caller owns the dictionary and releases it right after registering, so the registration
// cannot lean on the caller's reference.
CFDictionaryRef LeafMatch() {
    const void* keys[] = {kDADiskDescriptionVolumeNetworkKey, kDADiskDescriptionMediaLeafKey};
    const void* values[] = {kCFBooleanFalse, kCFBooleanTrue};
    return CFDictionaryCreate(nullptr, keys, values, 2, &kCFTypeDictionaryKeyCallBacks,
                              &kCFTypeDictionaryValueCallBacks);
}

class DiskWatch : public ::testing::Test {
protected:
    void SetUp() override {
        // A raw disk (whole and leaf) and a GPT disk with two partitions.
        AddRawDisk(0, 8);
        std::string why;
        if (!m_machine.AddGptDisk(1, 16, {{"AF00", 4, "One"}, {"0700", 0, "Two"}}, &why)) {
            ORV_TOOL_MISSING(why);
        }
        m_session = DASessionCreate(nullptr);
        DASessionScheduleWithRunLoop(m_session, CFRunLoopGetCurrent(), kMode);
    }
    void TearDown() override {
        // gtest calls TearDown even after a SetUp that stopped early, when there is no session to
        // unschedule or release.
        if (m_session) {
            DASessionUnscheduleFromRunLoop(m_session, CFRunLoopGetCurrent(), kMode);
            CFRelease(m_session);
        }
    }

    // The ASSERT leaves only this helper, not the test that called it.
    void AddRawDisk(uint32_t n, uint32_t mib, const std::string& json = "") {
        const std::string image = m_machine / ("disks/disk" + std::to_string(n) + ".img");
        m_machine.WriteFile("disks/disk" + std::to_string(n) + ".img", "");
        // The file is made empty and then stretched, so no data is written. The cast comes before
        // the shift to keep it in 64 bits: 8 gives 8388608 bytes, and 4096 would already wrap to 0
        // in uint32_t.
        ASSERT_EQ(::truncate(image.c_str(), off_t(mib) << 20), 0);
        if (!json.empty()) {
            m_machine.WriteFile("disks/disk" + std::to_string(n) + ".json", json);
        }
    }
    // The results of unlink are ignored because the .json file is there only for disks that were
    // given one.
    void RemoveDisk(uint32_t n) {
        ::unlink((m_machine / ("disks/disk" + std::to_string(n) + ".img")).c_str());
        ::unlink((m_machine / ("disks/disk" + std::to_string(n) + ".json")).c_str());
    }

    // Turns the run loop past a few announcement polls.
    void Turn(int polls = 3) {
        for (int i = 0; i < polls; ++i) {
            // The timeout is in seconds, hence the division. Passing false keeps the loop running
            // for the whole poll interval instead of returning after the first source it handles.
            CFRunLoopRunInMode(kMode, double(kDAAnnouncementPollMs) / 1000.0, false);
        }
    }

    // Declared first, so the fake clock is in place before the machine is built and is still there
    // while the machine is torn down.
    clock::ScopedFakeClock m_clock;
    TestMachine m_machine;
    DASessionRef m_session = nullptr;
};

// Two registrations on one session, told apart only by their match and context. Without a match
// all four devices are reported; the leaf match drops disk1 and leaves three.
TEST_F(DiskWatch, DisksPresentAppearFirstOncePerMatchingDevice) {
    Seen all;
    Seen leaves;
    CFDictionaryRef match = LeafMatch();
    DARegisterDiskAppearedCallback(m_session, nullptr, OnAppeared, &all);
    DARegisterDiskAppearedCallback(m_session, match, OnAppeared, &leaves);
    CFRelease(match);
    EXPECT_TRUE(all.appeared.empty()) << "calls come on the run loop, not inside the register";
    Turn();
    EXPECT_EQ(Sorted(all.appeared),
              (std::vector<std::string>{"disk0", "disk1", "disk1s1", "disk1s2"}));
    // The GPT disk itself is no leaf; its partitions and the raw disk are.
    EXPECT_EQ(Sorted(leaves.appeared), (std::vector<std::string>{"disk0", "disk1s1", "disk1s2"}));
    Turn();
    EXPECT_EQ(all.appeared.size(), 4u) << "nothing more without an announcement";
}

TEST_F(DiskWatch, AnnouncedDisksAppearAndDisappearWithTheirPartitions) {
    Seen seen;
    DARegisterDiskAppearedCallback(m_session, nullptr, OnAppeared, &seen);
    DARegisterDiskDisappearedCallback(m_session, nullptr, OnDisappeared, &seen);
    Turn();
    // Drops the disks present at registration, so that what follows holds only what the
    // announcement caused.
    seen.appeared.clear();

    std::string why;
    ASSERT_TRUE(m_machine.AddGptDisk(3, 16, {{"AF00", 0, "Image"}}, &why)) << why;
    m_machine.WriteFile("disks/disk3.json", R"({"protocol": "Virtual Interface"})");
    // Only the whole disk is announced, yet two calls are expected: one for disk3 and one for its
    // partition disk3s1.
    ASSERT_TRUE(da::Announce(true, "disk3"));
    Turn();
    EXPECT_EQ(Sorted(seen.appeared), (std::vector<std::string>{"disk3", "disk3s1"}));
    EXPECT_TRUE(seen.disappeared.empty());

    // Gone: reported with the names it had, though nothing of it is left.
    RemoveDisk(3);
    ASSERT_TRUE(da::Announce(false, "disk3"));
    Turn();
    EXPECT_EQ(Sorted(seen.disappeared), (std::vector<std::string>{"disk3", "disk3s1"}));
    DADiskRef gone = DADiskCreateFromBSDName(nullptr, m_session, "disk3");
    EXPECT_EQ(gone, nullptr);

    // A disappeared callback is matched against the description last seen:
    // a leaf-only one hears of the raw disk, not of the GPT disk itself.
    Seen leaves;
    CFDictionaryRef match = LeafMatch();
    DARegisterDiskDisappearedCallback(m_session, match, OnDisappeared, &leaves);
    CFRelease(match);
    // The images go before the announcements, so at the time of the calls the leaf flag can no
    // longer be read from the disks themselves.
    RemoveDisk(0);
    RemoveDisk(1);
    ASSERT_TRUE(da::Announce(false, "disk0"));
    ASSERT_TRUE(da::Announce(false, "disk1"));
    Turn();
    EXPECT_EQ(Sorted(leaves.disappeared),
              (std::vector<std::string>{"disk0", "disk1s1", "disk1s2"}));
    EXPECT_TRUE(leaves.appeared.empty()) << "a disappeared callback hears no appearance";
}

TEST_F(DiskWatch, EachAnnouncementIsOneCallInOrderAndOnlyNewLinesCount) {
    // Written before the registration: not replayed.
    ASSERT_TRUE(da::Announce(true, "disk0"));
    Seen seen;
    DARegisterDiskAppearedCallback(m_session, nullptr, OnAppeared, &seen);
    Turn();
    seen.appeared.clear();

    // Ten equal lines must give ten calls: repeats are not merged, even when one poll finds
    // several of them.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(da::Announce(true, "disk0"));
    }
    // A line still being written waits for its end; lines of no meaning
    // and disks the machine does not have call nothing.
    const std::string log = m_machine / "run/diskarb.log";
    {
        FILE* f = std::fopen(log.c_str(), "a");
        ASSERT_NE(f, nullptr);
        // In order: an unknown verb, a verb with no disk, a disk that does not exist, and a line
        // with no newline yet.
        std::fputs("vanished disk0\nappeared\nappeared disk9\nappeared dis", f);
        std::fclose(f);
    }
    Turn();
    EXPECT_EQ(seen.appeared, std::vector<std::string>(10, "disk0"));
    {
        FILE* f = std::fopen(log.c_str(), "a");
        ASSERT_NE(f, nullptr);
        // Completes the earlier piece: "appeared dis" and "k1" make "appeared disk1", which
        // reports the disk and both partitions.
        std::fputs("k1\n", f);
        std::fclose(f);
    }
    Turn();
    // The first ten entries are the disk0 calls checked above, so only those after them belong to
    // the completed line.
    EXPECT_EQ(Sorted(std::vector<std::string>(seen.appeared.begin() + 10, seen.appeared.end())),
              (std::vector<std::string>{"disk1", "disk1s1", "disk1s2"}));
}

TEST_F(DiskWatch, UnregisteringEndsEveryRegistrationOfTheCallbackAndContext) {
    Seen twice;
    Seen other;
    DARegisterDiskAppearedCallback(m_session, nullptr, OnAppeared, &twice);
    // Same function and context as the line before but the other kind of event, so the single
    // unregister below has to end both.
    DARegisterDiskDisappearedCallback(m_session, nullptr, OnAppeared, &twice);
    DARegisterDiskAppearedCallback(m_session, nullptr, OnAppeared, &other);
    // Ended before the first turn: the disks present are not reported.
    DAUnregisterCallback(m_session, reinterpret_cast<void*>(OnAppeared), &twice);
    Turn();
    ASSERT_TRUE(da::Announce(true, "disk0"));
    ASSERT_TRUE(da::Announce(false, "disk0"));
    Turn();
    EXPECT_TRUE(twice.appeared.empty());
    // One call for disk0 being present at the first turn and one for its announcement. The removal
    // adds none, as this context registered for appearances only.
    EXPECT_EQ(std::count(other.appeared.begin(), other.appeared.end(), "disk0"), 2);
    // Unknown pairs and a null session are ignored.
    DAUnregisterCallback(m_session, reinterpret_cast<void*>(OnDisappeared), &other);
    DAUnregisterCallback(nullptr, reinterpret_cast<void*>(OnAppeared), &other);
    DARegisterDiskAppearedCallback(nullptr, nullptr, OnAppeared, &other);
}

TEST_F(DiskWatch, CallbacksGoToTheSessionsQueueWhenItHasOne) {
    dispatch_queue_t queue = dispatch_queue_create("da.watch.test", nullptr);
    // The session leaves the run loop before it gets the queue, so callbacks have just one place
    // to go.
    DASessionUnscheduleFromRunLoop(m_session, CFRunLoopGetCurrent(), kMode);
    DASessionSetDispatchQueue(m_session, queue);
    Seen seen;
    DARegisterDiskAppearedCallback(m_session, nullptr, OnAppeared, &seen);
    ASSERT_TRUE(da::Announce(true, "disk0"));
    // The fake clock moves when someone waits on it: the queue's timers
    // come due as this thread sleeps.
    for (int i = 0; i < 20; ++i) {
        clock::SleepFor(kDAAnnouncementPollMs * clock::kMillisecond);
        bool done = false;
        // A queue made with null attributes is serial, so reading the vector on it cannot overlap
        // a callback that appends to it. Five calls are the four devices present plus the
        // announced disk0.
        dispatch_sync(queue, [&] { done = seen.appeared.size() >= 5; });
        if (done) {
            break;
        }
    }
    std::vector<std::string> got;
    // Unregistering on the queue means no callback is halfway through; after this block nothing
    // more should write to seen, which lives on this stack.
    dispatch_sync(queue, [&] {
        DAUnregisterCallback(m_session, reinterpret_cast<void*>(OnAppeared), &seen);
        got = seen.appeared;
    });
    EXPECT_EQ(std::count(got.begin(), got.end(), "disk0"), 2) << "present, then announced";
    // The session lets go of the queue before the test drops its own reference.
    DASessionSetDispatchQueue(m_session, nullptr);
    dispatch_release(queue);
}

// Null and values that are not strings become "", so a wrong description fails the comparison
// instead of crashing the test.
std::string Str(CFTypeRef v) {
    const char* p = v && CFGetTypeID(v) == CFStringGetTypeID()
                        ? CFStringGetCStringPtr(static_cast<CFStringRef>(v), kCFStringEncodingUTF8)
                        : nullptr;
    return p ? p : "";
}

TEST_F(DiskWatch, DescriptionsTellNetworkIconAndScriptedSize) {
    AddRawDisk(4, 1, R"({"internal": false, "removable": true, "protocol": "USB"})");
    // The scripted Size is one byte more than 900 MiB while the image has 1 MiB, so the expected
    // value cannot come from the image.
    AddRawDisk(5, 1,
               R"({"internal": false, "media": {"Size": 943718401, "IOMediaIcon":
                   {"CFBundleIdentifier": "com.example.icons", "IOBundleResourceFile": "X.icns"}}})");
    struct Case {
        const char* bsd;
        const char* bundle;  // a partition has its disk's icon
        const char* file;
        int64_t size;
    } cases[] = {
        {"disk0", "com.apple.iokit.IOStorageFamily", "Internal.icns", 8 << 20},
        {"disk1s1", "com.apple.iokit.IOStorageFamily", "Internal.icns", 4 << 20},
        {"disk4", "com.apple.iokit.IOStorageFamily", "Removable.icns", 1 << 20},
        {"disk5", "com.example.icons", "X.icns", 943718401},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bsd);
        DADiskRef disk = DADiskCreateFromBSDName(nullptr, m_session, c.bsd);
        ASSERT_NE(disk, nullptr);
        CFDictionaryRef d = DADiskCopyDescription(disk);
        ASSERT_NE(d, nullptr);
        // CFBoolean has just two shared instances, so comparing pointers compares values.
        EXPECT_EQ(CFDictionaryGetValue(d, kDADiskDescriptionVolumeNetworkKey), kCFBooleanFalse);
        auto icon =
            static_cast<CFDictionaryRef>(CFDictionaryGetValue(d, kDADiskDescriptionMediaIconKey));
        ASSERT_NE(icon, nullptr);
        ASSERT_EQ(CFGetTypeID(icon), CFDictionaryGetTypeID());
        EXPECT_EQ(Str(CFDictionaryGetValue(icon, CFSTR("CFBundleIdentifier"))), c.bundle);
        EXPECT_EQ(Str(CFDictionaryGetValue(icon, CFSTR("IOBundleResourceFile"))), c.file);
        // Starts at 0, which no case expects, so a number that cannot be read shows up as a
        // mismatch.
        int64_t size = 0;
        CFNumberGetValue(
            static_cast<CFNumberRef>(CFDictionaryGetValue(d, kDADiskDescriptionMediaSizeKey)),
            kCFNumberSInt64Type, &size);
        EXPECT_EQ(size, c.size);
        // The icon dictionary and its strings are borrowed from the description, so it is released
        // only after the last of them is read.
        CFRelease(d);
        CFRelease(disk);
    }
}

}  // namespace
}  // namespace plat
