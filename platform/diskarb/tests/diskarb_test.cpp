/*
 * Drives the DiskArbitration calls against the sample disks of a test machine and checks both the
 * answers and what they leave behind: mount points, claims and the request record. A request only
 * starts the work; its callback copies the dissenter's status into an Answer while Wait turns the
 * run loop in the mode the session is scheduled in. Scripts written to run/diskarb.json must be in
 * place before the request they are meant to affect. The queue test turns no run loop for its own
 * session and blocks on a future instead.
 */
#include "diskarb/diskarb.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <utility>

#include "iokit/iokit.h"
#include "simmac/run_state.h"

#include "testing/test_machine.h"
#include "volumes/volumes.h"

namespace plat {
namespace {

using plat::testing::TestMachine;

// A mode of the tests' own: running the loop in it serves what was scheduled there, and the
// default mode stays empty, which one test relies on.
#define kMode CFSTR("DATestMode")

// The context of a run loop request. The status starts at -1, which is neither success (0) nor one
// of the kDAReturn values, so an answer that never came cannot pass for one.
struct Answer {
    bool done = false;
    DAReturn status = -1;
};

// A null dissenter means success, so it becomes status 0. The context must be an Answer that is
// still alive when the loop delivers the call.
void OnDone(DADiskRef, DADissenterRef dissenter, void* context) {
    auto* a = static_cast<Answer*>(context);
    a->done = true;
    a->status = dissenter ? DADissenterGetStatus(dissenter) : 0;
}

// Gives each test a fresh machine, a fake clock and one session scheduled on the current thread's
// run loop. Unmount and Mount make an asynchronous request look like a plain call that returns its
// status.
class DiskArb : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!m_machine.UseSampleDisks(&why)) {
            ORV_TOOL_MISSING(why);
        }
        // The request record belongs to no session, so what an earlier test asked for has to go
        // before a test counts its own.
        da::ClearRequests();
        m_session = DASessionCreate(nullptr);
        DASessionScheduleWithRunLoop(m_session, CFRunLoopGetCurrent(), kMode);
    }
    // Also runs when SetUp ended before it made a session, hence the null test. The schedule is
    // undone with the same loop and mode before the reference is given up.
    void TearDown() override {
        if (m_session) {
            DASessionUnscheduleFromRunLoop(m_session, CFRunLoopGetCurrent(), kMode);
            CFRelease(m_session);
        }
    }

    // Turns the run loop until the answer came (at most 30 slices).
    void Wait(Answer& a) {
        // A slice lasts up to one second and ends early once a source was handled. Without any
        // answer the loop gives up after 30 slices, 30 seconds on the fake clock.
        for (int i = 0; i < 30 && !a.done; ++i) {
            CFRunLoopRunInMode(kMode, 1, true);
        }
    }

    // Returns kDAReturnError when no answer came, so a scripted dissent of that same status would
    // look alike. The Answer is a local: a delay scripted for this request has to stay below
    // Wait's 30 seconds, or the callback would write to a dead one.
    DAReturn Unmount(const char* bsd, DADiskOptions options) {
        DADiskRef disk = DADiskCreateFromBSDName(nullptr, m_session, bsd);
        Answer a;
        DADiskUnmount(disk, options, OnDone, &a);
        Wait(a);
        CFRelease(disk);
        return a.done ? a.status : kDAReturnError;
    }

    // Works like Unmount, with the same limit on delays. The null path asks for the default place,
    // such as /Volumes/BOOTCAMP for disk0s3.
    DAReturn Mount(const char* bsd, DADiskOptions options) {
        DADiskRef disk = DADiskCreateFromBSDName(nullptr, m_session, bsd);
        Answer a;
        DADiskMount(disk, nullptr, options, OnDone, &a);
        Wait(a);
        CFRelease(disk);
        return a.done ? a.status : kDAReturnError;
    }

    // Declared before the machine, so it is built first and destroyed last: the machine lives
    // entirely on fake time.
    clock::ScopedFakeClock m_clock;
    TestMachine m_machine;
    DASessionRef m_session = nullptr;
};

// A missing key and a string without a direct UTF-8 pointer both give "". The type is not checked,
// so the key must be one that holds a string.
std::string Str(CFDictionaryRef d, CFStringRef key) {
    auto s = static_cast<CFStringRef>(CFDictionaryGetValue(d, key));
    const char* p = s ? CFStringGetCStringPtr(s, kCFStringEncodingUTF8) : nullptr;
    return p ? p : "";
}

// The final true marks a directory, as a mount point's URL must be. The caller releases the
// result.
CFURLRef Url(const std::string& path) {
    return CFURLCreateFromFileSystemRepresentation(
        nullptr, reinterpret_cast<const uint8_t*>(path.data()), CFIndex(path.size()), true);
}

// The file-system path of a URL value; "" for none or another type.
std::string PathOf(CFDictionaryRef d, CFStringRef key) {
    CFTypeRef v = CFDictionaryGetValue(d, key);
    uint8_t buffer[1024];
    // The type is tested before the cast, which checks nothing itself. The conversion also fails
    // for a path that does not fit the 1024 bytes, and that gives "" too.
    if (!v || CFGetTypeID(v) != CFURLGetTypeID() ||
        !CFURLGetFileSystemRepresentation(static_cast<CFURLRef>(v), true, buffer, sizeof buffer)) {
        return "";
    }
    return reinterpret_cast<const char*>(buffer);
}

TEST_F(DiskArb, DisksAndTheirDescriptions) {
    EXPECT_EQ(DADiskCreateFromBSDName(nullptr, m_session, "disk7"), nullptr);
    DADiskRef disk = DADiskCreateFromBSDName(nullptr, m_session, "/dev/disk0s2");
    ASSERT_NE(disk, nullptr);
    // The name comes back without the /dev/ it was asked for with.
    EXPECT_STREQ(DADiskGetBSDName(disk), "disk0s2");
    CFDictionaryRef d = DADiskCopyDescription(disk);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(Str(d, kDADiskDescriptionMediaContentKey), "48465300-0000-11AA-AA11-00306543ECAC");
    EXPECT_EQ(PathOf(d, kDADiskDescriptionVolumePathKey), "/");
    EXPECT_EQ(Str(d, kDADiskDescriptionVolumeKindKey), "hfs");
    // The CFBoolean values are single objects, so comparing pointers is enough.
    EXPECT_EQ(CFDictionaryGetValue(d, kDADiskDescriptionMediaWholeKey), kCFBooleanFalse);
    CFRelease(d);
    DADiskRef whole = DADiskCopyWholeDisk(disk);
    EXPECT_STREQ(DADiskGetBSDName(whole), "disk0");
    d = DADiskCopyDescription(whole);
    // disk0 has partitions below it, so it is whole but not a leaf.
    EXPECT_EQ(CFDictionaryGetValue(d, kDADiskDescriptionMediaLeafKey), kCFBooleanFalse);
    CFRelease(d);
    CFRelease(whole);
    CFRelease(disk);
}

TEST_F(DiskArb, VolumePathsAreFileUrls) {
    DADiskRef disk = DADiskCreateFromBSDName(nullptr, m_session, "disk0s3");
    CFDictionaryRef d = DADiskCopyDescription(disk);
    // Borrowed from the dictionary, not owned: it is valid only until d is released.
    auto url = static_cast<CFURLRef>(CFDictionaryGetValue(d, kDADiskDescriptionVolumePathKey));
    ASSERT_NE(url, nullptr);
    ASSERT_EQ(CFGetTypeID(url), CFURLGetTypeID());
    EXPECT_TRUE(CFURLHasDirectoryPath(url));
    EXPECT_EQ(PathOf(d, kDADiskDescriptionVolumePathKey), "/Volumes/BOOTCAMP");
    CFRelease(d);

    // The URL a description gives finds its disk again, and so does the
    // host path of the mount point below the machine's root/.
    for (const std::string& path :
         {std::string("/Volumes/BOOTCAMP"), m_machine / "root/Volumes/BOOTCAMP/"}) {
        CFURLRef u = Url(path);
        DADiskRef by_path = DADiskCreateFromVolumePath(nullptr, m_session, u);
        EXPECT_STREQ(DADiskGetBSDName(by_path), "disk0s3") << path;
        if (by_path) {
            CFRelease(by_path);
        }
        CFRelease(u);
    }
    CFURLRef elsewhere = Url("/Volumes/NONE");
    EXPECT_EQ(DADiskCreateFromVolumePath(nullptr, m_session, elsewhere), nullptr);
    CFRelease(elsewhere);
    // Its path is that of the mounted volume, so only the scheme can be the reason for the null
    // below.
    CFURLRef web =
        CFURLCreateWithString(nullptr, CFSTR("https://example.com/Volumes/BOOTCAMP/"), nullptr);
    ASSERT_NE(web, nullptr);
    EXPECT_EQ(DADiskCreateFromVolumePath(nullptr, m_session, web), nullptr) << "not a file URL";

    // Mounts at a URL: a host path below root/ is recorded as its macOS
    // path; a URL of no file-system path is refused.
    ASSERT_EQ(Unmount("disk0s3", 0), 0);
    ASSERT_EQ(::mkdir((m_machine / "root/mnt").c_str(), 0755), 0);
    CFURLRef point = Url(m_machine / "root/mnt");
    Answer a, b;
    // The refused mount goes first, while the volume is unmounted, so the missing mount point
    // afterwards shows that it changed nothing.
    DADiskMount(disk, web, 0, OnDone, &b);
    Wait(b);
    EXPECT_EQ(b.status, kDAReturnBadArgument);
    EXPECT_FALSE(volumes::MountPoint("disk0s3"));
    DADiskMount(disk, point, 0, OnDone, &a);
    Wait(a);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(volumes::MountPoint("disk0s3"), "/mnt");
    d = DADiskCopyDescription(disk);
    EXPECT_EQ(PathOf(d, kDADiskDescriptionVolumePathKey), "/mnt");
    CFRelease(d);
    CFRelease(point);
    CFRelease(web);
    CFRelease(disk);
}

TEST_F(DiskArb, ADissentMayHoldForTheNextRequestsOnly) {
    // The mount entry names one disk, the unmount entry covers all of them. Only the mount entry
    // has a count.
    m_machine.WriteFile("run/diskarb.json",
                        R"({"dissent": {"mount:disk0s3": {"status": "0xF8DA0009", "times": 1},
                                       "unmount": {"status": "0xF8DA0002"}}})");
    EXPECT_EQ(Unmount("disk0s3", 0), kDAReturnBusy);
    EXPECT_EQ(Unmount("disk0s3", 0), kDAReturnBusy) << "without a count, for good";
    // Replaces the whole script. The unmount dissent is gone, so the volume can come off, and the
    // single mount dissent is still unspent because no mount has been asked for yet.
    m_machine.WriteFile("run/diskarb.json",
                        R"({"dissent": {"mount:disk0s3": {"status": "0xF8DA0009", "times": 1}}})");
    ASSERT_EQ(Unmount("disk0s3", 0), 0);
    EXPECT_EQ(Mount("disk0s3", 0), kDAReturnNotPrivileged);
    EXPECT_FALSE(volumes::MountPoint("disk0s3"));
    EXPECT_EQ(Mount("disk0s3", 0), 0) << "the one dissent is spent";
    EXPECT_EQ(volumes::MountPoint("disk0s3"), "/Volumes/BOOTCAMP");
}

TEST_F(DiskArb, AnswersComeOnlyWhileTheScheduledModeRuns) {
    DADiskRef disk = DADiskCreateFromBSDName(nullptr, m_session, "disk0s3");
    Answer a;
    DADiskUnmount(disk, 0, OnDone, &a);
    // Finished, not timed out: nothing is scheduled in the default mode, so the loop returns at
    // once and the request stays pending.
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1, true), kCFRunLoopRunFinished);
    EXPECT_FALSE(a.done);
    EXPECT_TRUE(volumes::MountPoint("disk0s3")) << "the daemon acts when it answers";
    Wait(a);
    EXPECT_TRUE(a.done);
    EXPECT_EQ(a.status, 0);
    EXPECT_FALSE(volumes::MountPoint("disk0s3"));
    CFRelease(disk);

    EXPECT_EQ(Unmount("disk0s3", 0), kDAReturnNotMounted);
    EXPECT_EQ(Unmount("disk0s2", kDADiskUnmountOptionForce), kDAReturnBusy)
        << "the running system stays mounted";
    // Refused requests are recorded as well: the first unmount, the one answered not mounted, and
    // the forced one at index 2.
    ASSERT_EQ(da::Requests().size(), 3u);
    EXPECT_EQ(da::Requests()[2].options, kDADiskUnmountOptionForce);
}

TEST_F(DiskArb, BusyVolumesRefuseAsScripted) {
    m_machine.WriteFile("run/diskarb.json",
                        R"({"busy": {"disk0s3": {"refusals": 2, "force": false},
                                    "disk1s1": {}}})");
    // With "force" false a forced unmount is refused and uses up a refusal too: this one takes the
    // first of two, the next line the second, and the third request succeeds.
    EXPECT_EQ(Unmount("disk0s3", kDADiskUnmountOptionForce), kDAReturnBusy);
    EXPECT_EQ(Unmount("disk0s3", 0), kDAReturnBusy);
    EXPECT_EQ(Unmount("disk0s3", 0), 0) << "after its two refusals";
    // An empty entry sets no number of refusals and leaves "force" at its default, so plain
    // unmounts fail each time and the forced one goes through.
    EXPECT_EQ(Unmount("disk1s1", 0), kDAReturnBusy);
    EXPECT_EQ(Unmount("disk1s1", 0), kDAReturnBusy) << "busy for good";
    EXPECT_EQ(Unmount("disk1s1", kDADiskUnmountOptionForce), 0) << "force wins by default";
}

TEST_F(DiskArb, ClaimsBelongToTheirSession) {
    DASessionRef other = DASessionCreate(nullptr);
    // Same loop and mode as the fixture's session, so one Wait serves the answers of both.
    DASessionScheduleWithRunLoop(other, CFRunLoopGetCurrent(), kMode);
    EXPECT_EQ(da::LiveSessionCount(), 2u);
    DADiskRef mine = DADiskCreateFromBSDName(nullptr, m_session, "disk0");
    DADiskRef theirs = DADiskCreateFromBSDName(nullptr, other, "disk0");

    Answer a, b;
    DADiskClaim(mine, 0, nullptr, nullptr, OnDone, &a);
    Wait(a);
    EXPECT_EQ(a.status, 0);
    EXPECT_TRUE(DADiskIsClaimed(theirs));
    DADiskClaim(theirs, 0, nullptr, nullptr, OnDone, &b);
    Wait(b);
    EXPECT_EQ(b.status, kDAReturnExclusiveAccess);
    // The session behind this disk lost the claim, so the call must leave the other session's
    // claim alone.
    DADiskUnclaim(theirs);
    EXPECT_TRUE(DADiskIsClaimed(mine)) << "only the claimant ends a claim";
    DADiskUnclaim(mine);
    EXPECT_FALSE(DADiskIsClaimed(mine));

    Answer c;
    DADiskClaim(theirs, 0, nullptr, nullptr, OnDone, &c);
    Wait(c);
    EXPECT_EQ(da::Claims(), std::vector<std::string>{"disk0"});
    // No unclaim comes first, so only the end of the session can remove the claim.
    CFRelease(theirs);
    CFRelease(other);
    EXPECT_TRUE(da::Claims().empty()) << "a claim ends with its session";
    EXPECT_EQ(da::LiveSessionCount(), 1u);
    CFRelease(mine);
}

// A claim that a process left behind ends with that process, also when the
// system has given its pid to another one since (the pid alone would keep
// it alive: the next program could not claim the disk).
TEST_F(DiskArb, AClaimEndsWithItsProcessNotWithItsPid) {
    // The test's own pid is certainly alive, so a check of the pid would pass in all three cases
    // and only the start time can tell them apart.
    const int64_t me = ::getpid();
    const int64_t started = int64_t(simmac::ProcessStart(me));
    ASSERT_NE(started, 0);
    const struct {
        const char* owner;
        bool lives;
    } cases[] = {
        {"", true},  // the pid alone, as older machines kept it
        {R"(, "pid_start": %START%)", true},
        {R"(, "pid_start": %OTHER%)", false},
    };
    for (const auto& c : cases) {
        std::string owner = c.owner;
        // Fills in the start times, known only at run time. If this process started at 1000,
        // %START% becomes 1000 and %OTHER% becomes 1001, a start that does not match. A mark the
        // text lacks is skipped, so the first case stays empty.
        for (const auto& [mark, value] :
             {std::pair{"%START%", started}, std::pair{"%OTHER%", started + 1}}) {
            if (size_t at = owner.find(mark); at != std::string::npos) {
                owner.replace(at, std::string(mark).size(), std::to_string(value));
            }
        }
        m_machine.WriteFile("run/claims.json", R"({"disk0s3": {"session": "left", "pid": )" +
                                                   std::to_string(me) + owner + "}}");
        EXPECT_EQ(da::Claims().size(), c.lives ? 1u : 0u) << c.owner;
        DADiskRef disk = DADiskCreateFromBSDName(nullptr, m_session, "disk0s3");
        Answer a;
        DADiskClaim(disk, 0, nullptr, nullptr, OnDone, &a);
        Wait(a);
        EXPECT_EQ(a.status, c.lives ? kDAReturnExclusiveAccess : 0) << c.owner;
        // Where the left claim lives this does nothing, as another session holds it; where it had
        // ended, this drops the claim just made. The next case overwrites the file either way.
        DADiskUnclaim(disk);
        CFRelease(disk);
    }
}

// Decides by the partition's content type, so it can be registered for every disk and still refuse
// just one kind. The dissenter is handed over to the caller and not released here.
DADissenterRef RefuseEfi(DADiskRef disk, void*) {
    CFDictionaryRef d = DADiskCopyDescription(disk);
    bool efi = Str(d, kDADiskDescriptionMediaContentKey) == "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
    CFRelease(d);
    return efi ? DADissenterCreate(nullptr, kDAReturnExclusiveAccess, nullptr) : nullptr;
}

TEST_F(DiskArb, WholeDiskMountAsksTheApprovalCallbacks) {
    // A whole-disk unmount is not all or nothing: disk0s2 makes the answer busy, yet disk0s3 is
    // unmounted all the same.
    EXPECT_EQ(Unmount("disk0", kDADiskUnmountOptionWhole), kDAReturnBusy)
        << "the system volume stays";
    EXPECT_FALSE(volumes::MountPoint("disk0s3"));

    EXPECT_EQ(Mount("disk0", kDADiskMountOptionWhole), 0);
    EXPECT_EQ(volumes::MountPoint("disk0s1"), "/Volumes/EFI") << "nobody dissented";
    EXPECT_EQ(volumes::MountPoint("disk0s3"), "/Volumes/BOOTCAMP");
    // Both volumes come off again, so the next whole-disk mount has to ask about each of them.
    ASSERT_EQ(Unmount("disk0s1", 0), 0);
    ASSERT_EQ(Unmount("disk0s3", 0), 0);

    DARegisterDiskMountApprovalCallback(m_session, nullptr, RefuseEfi, nullptr);
    // A refused volume is left out without failing the whole-disk request, which still answers 0.
    // Asked for alone, the same volume passes the dissenter's status on.
    EXPECT_EQ(Mount("disk0", kDADiskMountOptionWhole), 0);
    EXPECT_FALSE(volumes::MountPoint("disk0s1"));
    EXPECT_EQ(volumes::MountPoint("disk0s3"), "/Volumes/BOOTCAMP");
    EXPECT_EQ(Mount("disk0s1", 0), kDAReturnExclusiveAccess);
    DAUnregisterApprovalCallback(m_session, reinterpret_cast<void*>(RefuseEfi), nullptr);
    EXPECT_EQ(Mount("disk0s1", 0), 0);
}

TEST_F(DiskArb, ScriptedDaemonAndRename) {
    m_machine.WriteFile("run/diskarb.json",
                        R"({"unanswered": ["unmount:disk0s3"], "dissent": {"mount": "0xF8DA0008"},
                           "delay_ms": {"rename": 2500}})");
    const clock::Nanos start = m_clock.Now();
    // The error is the helper's own, given after its 30 slices of one second each; the next line
    // measures exactly that on the fake clock.
    EXPECT_EQ(Unmount("disk0s3", 0), kDAReturnError) << "never answered";
    EXPECT_EQ(m_clock.Now() - start, 30 * clock::kSecond);
    EXPECT_EQ(Mount("disk0s1", 0), kDAReturnNotPermitted);

    DADiskRef disk = DADiskCreateFromBSDName(nullptr, m_session, "disk1s1");
    Answer a;
    DADiskRename(disk, CFSTR("PHOTOS"), 0, OnDone, &a);
    // The answer is due after 2.5 seconds, so the first slice ends at 1 with nothing delivered.
    // Wait then needs the slice to 2 and half of another.
    EXPECT_EQ(CFRunLoopRunInMode(kMode, 1, true), kCFRunLoopRunTimedOut);
    Wait(a);
    EXPECT_EQ(a.status, 0);
    // Renaming a mounted volume moves its mount point, and the directory under root/ along with
    // it.
    EXPECT_EQ(volumes::MountPoint("disk1s1"), "/Volumes/PHOTOS");
    EXPECT_TRUE(m_machine.Exists("root/Volumes/PHOTOS"));
    CFRelease(disk);
}

// Answers and approvals of a session on a dispatch queue come on that queue.
struct QueuedAnswer {
    // The answer arrives on another thread, so a promise carries it to the waiting test. It can be
    // set only once: each request needs a new QueuedAnswer.
    std::promise<DAReturn> status;
    bool on_queue = false;
};

// Only its address matters: it is the key, and also the non-null value that marks the test's
// queue.
char g_queueKey;

void OnQueuedDone(DADiskRef, DADissenterRef dissenter, void* context) {
    auto* a = static_cast<QueuedAnswer*>(context);
    // Must be written before set_value, which wakes the test thread; that order makes the plain
    // bool safe to read there.
    a->on_queue = dispatch_get_specific(&g_queueKey) != nullptr;
    a->status.set_value(dissenter ? DADissenterGetStatus(dissenter) : 0);
}

// Atomic because the callback runs on the queue while the test thread reads. on_queue starts true
// and is only ever cleared, so a single call off the queue stays visible.
struct Asked {
    std::atomic<int> count{0};
    std::atomic<bool> on_queue{true};
};

DADissenterRef RefuseOnQueue(DADiskRef, void* context) {
    auto* asked = static_cast<Asked*>(context);
    ++asked->count;
    if (dispatch_get_specific(&g_queueKey) == nullptr) {
        asked->on_queue = false;
    }
    return DADissenterCreate(nullptr, kDAReturnBusy, nullptr);
}

TEST_F(DiskArb, SessionsOnADispatchQueue) {
    dispatch_queue_t queue = dispatch_queue_create("diskarb.test", nullptr);
    dispatch_queue_set_specific(queue, &g_queueKey, &g_queueKey, nullptr);
    DASessionRef session = DASessionCreate(nullptr);
    DASessionSetDispatchQueue(session, queue);
    dispatch_release(queue);  // the session holds it
    Asked asked;
    DARegisterDiskMountApprovalCallback(session, nullptr, RefuseOnQueue, &asked);

    // Sends one request and blocks until its answer. The 20 seconds are real time, not the fake
    // clock's. If they pass, done.get() goes on waiting, so the local context is not destroyed
    // under a pending callback.
    auto ask = [&](void (*request)(DADiskRef, QueuedAnswer*), const char* bsd) {
        DADiskRef disk = DADiskCreateFromBSDName(nullptr, session, bsd);
        QueuedAnswer a;
        auto done = a.status.get_future();
        request(disk, &a);
        EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_TRUE(a.on_queue);
        CFRelease(disk);
        return done.get();
    };
    // These capture nothing, so they convert to the plain function pointer that ask takes.
    auto unmount = [](DADiskRef d, QueuedAnswer* a) { DADiskUnmount(d, 0, OnQueuedDone, a); };
    auto mount = [](DADiskRef d, QueuedAnswer* a) { DADiskMount(d, nullptr, 0, OnQueuedDone, a); };
    EXPECT_EQ(ask(unmount, "disk0s3"), 0);
    EXPECT_FALSE(volumes::MountPoint("disk0s3"));
    EXPECT_EQ(ask(mount, "disk0s3"), kDAReturnBusy) << "the queue's own approval refuses";
    EXPECT_EQ(asked.count, 1);

    // A mount answered on the fixture's run loop asks the queued session on
    // its queue.
    EXPECT_EQ(Mount("disk0s3", 0), kDAReturnBusy);
    // The count rises from 1 to 2 although the fixture's session made the request: approval is
    // asked of other sessions too.
    EXPECT_EQ(asked.count, 2);
    EXPECT_TRUE(asked.on_queue);
    // Needs the same callback and context as the registration, and comes before the local asked
    // goes out of scope.
    DAUnregisterApprovalCallback(session, reinterpret_cast<void*>(RefuseOnQueue), &asked);
    EXPECT_EQ(ask(mount, "disk0s3"), 0);
    EXPECT_EQ(volumes::MountPoint("disk0s3"), "/Volumes/BOOTCAMP");
    CFRelease(session);
}

TEST_F(DiskArb, MountArgumentsAreRecordedUntilTheUnmount) {
    ASSERT_EQ(Unmount("disk0s3", 0), 0);
    DADiskRef disk = DADiskCreateFromBSDName(nullptr, m_session, "disk0s3");
    // The closing null ends the list; no count is passed.
    CFStringRef arguments[] = {CFSTR("ro"), CFSTR("nobrowse"), nullptr};
    Answer a;
    // Drops the unmount above from the record, so the mount is the only request and sits at index
    // 0.
    da::ClearRequests();
    DADiskMountWithArguments(disk, nullptr, 0, OnDone, &a, arguments);
    Wait(a);
    EXPECT_EQ(a.status, 0);
    ASSERT_EQ(da::Requests().size(), 1u);
    const std::vector<std::string> expected{"ro", "nobrowse"};
    EXPECT_EQ(da::Requests()[0].arguments, expected);
    // The record keeps what was asked for, an empty path, not the default place that the mount
    // then used.
    EXPECT_EQ(da::Requests()[0].path, "");

    // Reads the daemon's file afresh on each call. A missing file, a missing "arguments" or a
    // missing disk entry all give an empty list, so empty means that nothing is recorded.
    auto recorded = [] {
        std::vector<std::string> out;
        auto doc = simmac::LoadRunState("diskarb.json", nullptr);
        auto all = doc ? doc->Find("arguments") : nullptr;
        auto list = all ? all->Find("disk0s3") : nullptr;
        for (size_t i = 0; list && i < list->size(); ++i) {
            out.push_back((*list)[i].AsString());
        }
        return out;
    };
    EXPECT_EQ(recorded(), expected);
    EXPECT_EQ(Unmount("disk0s3", 0), 0);
    EXPECT_TRUE(recorded().empty());
    CFRelease(disk);
}

TEST_F(DiskArb, DisksAndTheirIOMedia) {
    // Taken before any registry object is made, to show at the end that none was left behind.
    const size_t live = iokit::LiveObjectCount();
    DADiskRef disk = DADiskCreateFromBSDName(nullptr, m_session, "disk0s3");
    io_service_t media = DADiskCopyIOMedia(disk);
    ASSERT_NE(media, 0u);
    EXPECT_TRUE(IOObjectConformsTo(media, kIOMediaClass));
    auto bsd = static_cast<CFStringRef>(
        IORegistryEntryCreateCFProperty(media, CFSTR(kIOBSDNameKey), nullptr, 0));
    ASSERT_NE(bsd, nullptr);
    EXPECT_STREQ(CFStringGetCStringPtr(bsd, kCFStringEncodingUTF8), "disk0s3");
    CFRelease(bsd);

    DADiskRef back = DADiskCreateFromIOMedia(nullptr, m_session, media);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(DADiskGetBSDName(back), "disk0s3");
    // Made by two different routes, the disks still compare equal.
    EXPECT_TRUE(CFEqual(back, disk));
    CFRelease(back);
    IOObjectRelease(media);

    io_registry_entry_t root = IORegistryGetRootEntry(kIOMainPortDefault);
    // The root is a valid registry object, so the null comes from its class and not from a bad
    // handle.
    EXPECT_EQ(DADiskCreateFromIOMedia(nullptr, m_session, root), nullptr) << "not a media";
    IOObjectRelease(root);
    EXPECT_EQ(DADiskCreateFromIOMedia(nullptr, m_session, 0), nullptr);
    // Compared while disk is still held, so a disk must not keep a registry object of its own
    // alive.
    EXPECT_EQ(iokit::LiveObjectCount(), live);
    CFRelease(disk);
}

}  // namespace
}  // namespace plat
