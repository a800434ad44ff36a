/*
 * Drives mounting, unmounting and mount approval against the simulated DiskArbitration of a test
 * machine. Requests give futures, answered through the session's serial queue, and Await turns
 * them into a result within a time limit. An empty Dissent means success. The tests steer the
 * service by rewriting run/diskarb.json with refusals, delays or ejected disks, then compare the
 * recorded requests with the mount points that result. The sample volumes start out mounted, so a
 * test that needs a real mount request has to unmount its disk first.
 */
#include "mcom/disk_arbitration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "mcom/error.h"
#include "simmac/machine_root.h"
#include "syslog/syslog.h"
#include "testing/test_machine.h"
#include "testing/tools.h"
#include "volumes/volumes.h"

namespace mcom::disk_arbitration {
namespace {

using namespace std::chrono_literals;
using plat::testing::ScopedEnv;
using plat::testing::TestMachine;

// Short enough that no test waits long, long enough for a loaded machine.
constexpr auto kBound = 10s;

// Expects a path on the host, so machine paths go through HostPath first. A missing path and a
// plain file both give false.
bool IsDirectory(const std::string& path) {
    struct ::stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Members are destroyed in reverse order, so the session goes first, then the queue it answers on,
// and the machine last.
class DiskArbitration : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!m_machine.UseSampleDisks(&why)) {
            ORV_TOOL_MISSING(why);
        }
        // The folders of the mounts the machine booted with, as a booted
        // Mac has them.
        for (const char* p : {"/Volumes", "/Volumes/BOOTCAMP"}) {
            ::mkdir(plat::simmac::HostPath(p).c_str(), 0755);
        }
        // Some tests expect an exact number of requests or none at all, so the record has to start
        // empty.
        plat::da::ClearRequests();
        m_session = Session::Create();
        ASSERT_TRUE(m_session);
        // Must come before the first request, because the session delivers its answers on this
        // queue.
        m_session.SetDispatchQueue(m_queue);
    }

    // Fatal assertions need a void function, so a missing disk is recorded as a failure and a null
    // Disk is returned, instead of reading an empty Optional.
    Disk DiskNamed(const char* bsd) {
        Optional<Disk> d = Disk::FromBSDName(m_session, bsd);
        EXPECT_TRUE(d) << bsd;
        return d ? std::move(*d) : Disk::Adopt(nullptr);
    }

    // Takes the future by value so that the result of a call such as Unmount(disk) can be passed
    // straight in. No dissent becomes 0, so callers can compare success and refusal as plain
    // numbers.
    plat::DAReturn StatusOf(std::future<Dissent> answer) {
        Dissent d = Await(answer, kBound);
        return d ? d->Status() : 0;
    }

    // Keeps the order in which the mounts were requested, so index 0 is the first try and index 1
    // the retry.
    std::vector<plat::da::Request> Mounts() {
        std::vector<plat::da::Request> out;
        for (auto& r : plat::da::Requests()) {
            if (r.operation == "mount") {
                out.push_back(r);
            }
        }
        return out;
    }

    // "did remove directory" lines of the log, with their paths.
    std::vector<std::string> Removals() {
        std::vector<std::string> out;
        for (auto& m : plat::system_log::Messages()) {
            // The text is common to "did remove directory" and "failed to remove directory", so
            // failed attempts are returned as well.
            if (m.find("remove directory") != std::string::npos) {
                out.push_back(m);
            }
        }
        return out;
    }

    TestMachine m_machine;
    ScopedEnv m_level{"SIMMAC_OS_LOG_LEVEL", "debug"};
    ScopedEnv m_reveal{"SIMMAC_OS_LOG_PRIVATE_DATA", "on"};
    dispatch::Queue m_queue = dispatch::Queue::Serial("mcom.da.test");
    Session m_session;
};

TEST_F(DiskArbitration, DisksDescriptionsAndMedia) {
    EXPECT_FALSE(Disk::FromBSDName(m_session, "disk9"));
    Disk disk = DiskNamed("disk0s3");
    EXPECT_STREQ(disk.BSDName(), "disk0s3");
    Optional<Disk> whole = disk.WholeDisk();
    ASSERT_TRUE(whole);
    EXPECT_STREQ(whole->BSDName(), "disk0");

    Optional<plat::io_service_t> media = disk.IOMedia();
    ASSERT_TRUE(media);
    Optional<Disk> back = Disk::FromIOMedia(m_session, *media);
    // This reference is not held by a wrapper, so it is released by hand, and only after
    // FromIOMedia has used it.
    plat::IOObjectRelease(*media);
    ASSERT_TRUE(back);
    EXPECT_STREQ(back->BSDName(), "disk0s3");

    // A CoreFoundation Create function returns a reference that the caller owns. Adopt takes it
    // over without another retain, so it is released just once.
    CFRef<plat::CFURLRef> url = CFRef<plat::CFURLRef>::Adopt(plat::CFURLCreateWithFileSystemPath(
        nullptr, CFSTR("/Volumes/BOOTCAMP"), plat::kCFURLPOSIXPathStyle, true));
    Optional<Disk> byPath = Disk::FromVolumePath(m_session, url.get());
    ASSERT_TRUE(byPath);
    EXPECT_STREQ(byPath->BSDName(), "disk0s3");

    EXPECT_GT(plat::CFDictionaryGetCount(disk.Description().get()), 0);
    // Ejecting the whole disk also takes away the description of its slice disk0s3, while the Disk
    // object itself remains usable.
    m_machine.WriteFile("run/diskarb.json", R"({"ejected": ["disk0"]})");
    CFRef<plat::CFDictionaryRef> gone = disk.Description();
    ASSERT_TRUE(gone) << "a disk without a description gives an empty dictionary";
    EXPECT_EQ(plat::CFDictionaryGetCount(gone.get()), 0);
}

TEST_F(DiskArbitration, ThrowIfDissented) {
    EXPECT_NO_THROW(ThrowIfDissented(std::nullopt));
    try {
        ThrowIfDissented(Dissenter::Create(plat::kDAReturnBusy, nullptr));
        // Without this line the test would pass if nothing were thrown.
        ADD_FAILURE() << "no throw";
    } catch (const std::system_error& e) {
        // error_code holds an int, so the status is cast before the comparison. The category is
        // what tells such a value from an errno number.
        EXPECT_EQ(e.code().value(), int(plat::kDAReturnBusy));
        EXPECT_STREQ(e.code().category().name(), "mcom::disk_arbitration");
    }
}

// The flags word's arguments reach DiskArbitration; the volume is mounted at
// a new temporary directory, and closing unmounts and removes it.
TEST_F(DiskArbitration, MountFlagsGiveTheirArguments) {
    struct Case {
        uint32_t flags;
        std::vector<std::string> arguments;
    };
    // Bit 0 set leaves out "ro" and bit 1 adds "nobrowse". So 0 gives ro, 1 gives nothing, 2 gives
    // both and 3 gives nobrowse alone; 0x101 acts like 1.
    const Case cases[] = {
        {0, {"ro"}},     {1, {}}, {3, {"nobrowse"}}, {2, {"ro", "nobrowse"}},
        {1 | 0x100, {}},  // other bits are ignored
    };
    Disk disk = DiskNamed("disk0s3");
    // A volume that is already mounted is handed back as it is, without any request, so there
    // would be no arguments to check.
    ASSERT_EQ(StatusOf(Unmount(disk)), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        // Each round expects exactly one mount. The Close() at the end of the round leaves the
        // disk unmounted for the next.
        plat::da::ClearRequests();
        Optional<MountedVolume> volume = MountAtTemporaryDirectory(disk, c.flags, kBound);
        ASSERT_TRUE(volume);
        EXPECT_TRUE(volume->unmountOnClose());
        EXPECT_TRUE(volume->removeMountPointOnClose());
        auto mounts = Mounts();
        ASSERT_EQ(mounts.size(), 1u);
        EXPECT_EQ(mounts[0].arguments, c.arguments);
        auto point = plat::volumes::MountPoint("disk0s3");
        ASSERT_TRUE(point);
        EXPECT_EQ(mounts[0].path, *point);
        EXPECT_EQ(point->rfind("/private/var/folders/", 0), 0u) << *point;
        // The service knows the path inside the machine, while the Directory is open on the host's
        // path, so one is translated before they are compared. It is kept because the mount point
        // is gone after Close().
        const std::string host = plat::simmac::HostPath(*point);
        EXPECT_EQ(volume->directory().Path().value().string(), host);

        EXPECT_EQ(volume->Close(), std::error_code());
        EXPECT_FALSE(plat::volumes::MountPoint("disk0s3")) << "closing unmounts";
        EXPECT_FALSE(IsDirectory(host)) << "and removes the point";
        EXPECT_EQ(volume->Close(), std::error_code()) << "twice is harmless";
    }
}

TEST_F(DiskArbitration, AMountedDiskIsLeftAsItWas) {
    Disk disk = DiskNamed("disk0s3");
    {
        Optional<MountedVolume> volume = MountAtTemporaryDirectory(disk, 0, kBound);
        ASSERT_TRUE(volume);
        // Both are false because this object neither mounted the volume nor made its directory, so
        // Close() must leave both alone.
        EXPECT_FALSE(volume->unmountOnClose());
        EXPECT_FALSE(volume->removeMountPointOnClose());
        EXPECT_EQ(volume->directory().Path().value().string(),
                  plat::simmac::HostPath("/Volumes/BOOTCAMP"));
        EXPECT_TRUE(Mounts().empty()) << "nothing asked of DiskArbitration";
        EXPECT_EQ(volume->Close(), std::error_code());
    }
    EXPECT_EQ(plat::volumes::MountPoint("disk0s3"), "/Volumes/BOOTCAMP");
    EXPECT_TRUE(IsDirectory(plat::simmac::HostPath("/Volumes/BOOTCAMP")));
    // Looks at the whole record rather than Mounts(), so a request of any other kind would show as
    // well.
    EXPECT_TRUE(plat::da::Requests().empty()) << "no unmount either";
    EXPECT_TRUE(Removals().empty());
}

TEST_F(DiskArbitration, APrivilegeRefusalIsRetriedOnceAtTheDefaultPlace) {
    Disk disk = DiskNamed("disk0s3");
    ASSERT_EQ(StatusOf(Unmount(disk)), 0);
    // With "times" at 1 only the first mount is refused, so the second attempt meets no dissent
    // and can succeed.
    m_machine.WriteFile("run/diskarb.json",
                        R"({"dissent": {"mount:disk0s3": {"status": "0xF8DA0009", "times": 1}}})");
    plat::da::ClearRequests();
    Optional<MountedVolume> volume = MountAtTemporaryDirectory(disk, 1, kBound);
    ASSERT_TRUE(volume);
    // The two duties are separate: the object did mount the volume, so it unmounts it, but the
    // system chose the directory, so it does not remove it.
    EXPECT_TRUE(volume->unmountOnClose());
    EXPECT_FALSE(volume->removeMountPointOnClose());
    auto mounts = Mounts();
    ASSERT_EQ(mounts.size(), 2u);
    EXPECT_NE(mounts[0].path, "");
    EXPECT_EQ(mounts[1].path, "") << "the retry goes to the default place";
    EXPECT_FALSE(IsDirectory(plat::simmac::HostPath(mounts[0].path)))
        << "the refused point is not left behind";
    EXPECT_EQ(plat::volumes::MountPoint("disk0s3"), "/Volumes/BOOTCAMP");
    const std::string host = plat::simmac::HostPath("/Volumes/BOOTCAMP");
    EXPECT_EQ(volume->directory().Path().value().string(), host);
    // Holds the one removal of the refused temporary point. The same list is compared again after
    // Close() to show that no further removal took place.
    const auto before = Removals();
    ASSERT_EQ(before.size(), 1u);
    // Only the last component is searched for, so the check does not depend on what stands before
    // it in the logged path.
    const std::string refusedName = FilePath(mounts[0].path).LastComponent().string();
    EXPECT_NE(before[0].find("did remove directory "), std::string::npos) << before[0];
    EXPECT_NE(before[0].find(refusedName), std::string::npos) << before[0];

    EXPECT_EQ(volume->Close(), std::error_code());
    EXPECT_FALSE(plat::volumes::MountPoint("disk0s3")) << "closing unmounts";
    EXPECT_EQ(Removals(), before) << "the default point is the system's to remove";
    auto logged = plat::system_log::Messages();
    EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                            [](const std::string& m) {
                                return m.rfind("operation for disk0s3 failed: ", 0) == 0;
                            }),
              1)
        << "the refusal is logged once";

    // Another refusal is no retry.
    m_machine.WriteFile("run/diskarb.json", R"({"dissent": {"mount:disk0s3": "0xF8DA0002"}})");
    plat::da::ClearRequests();
    // This refusal has no "times" and a different status. A single recorded mount shows that the
    // call gave up at once instead of trying the default place.
    EXPECT_FALSE(MountAtTemporaryDirectory(disk, 1, kBound));
    EXPECT_EQ(Mounts().size(), 1u);
    EXPECT_FALSE(plat::volumes::MountPoint("disk0s3"));
}

TEST_F(DiskArbitration, RefuseOneDisk) {
    struct Case {
        const char* refused;
        const char* disk;
        plat::DAReturn status;
    };
    // A refusal covers the named disk and, if that is a whole disk, its volumes. Naming disk0
    // refuses disk0s3 but not disk1s1; naming the slice disk0s3 does not touch its neighbour
    // disk0s1.
    const Case cases[] = {
        {"disk0", "disk0s3", plat::kDAReturnBusy},  // a volume of the named whole disk
        {"disk0", "disk0s1", plat::kDAReturnBusy},
        {"disk0", "disk1s1", 0},
        {"disk1", "disk1s1", plat::kDAReturnBusy},
        {"disk1", "disk0s3", 0},
        {"disk0s3", "disk0s3", plat::kDAReturnBusy},  // the named disk itself
        {"disk0s3", "disk0s1", 0},
    };
    // These two volumes are mounted at the start, and every case below needs its disk unmounted.
    for (const char* bsd : {"disk0s3", "disk1s1"}) {
        ASSERT_EQ(StatusOf(Unmount(DiskNamed(bsd))), 0) << bsd;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.refused) + " " + c.disk);
        Disk disk = DiskNamed(c.disk);
        {
            // The refusal lasts as long as this object, so the inner block decides when it ends.
            MountApproval approval = MountApproval::RefuseOneDisk(m_session, c.refused);
            EXPECT_EQ(StatusOf(MountWithFlags(disk, std::nullopt, 1)), c.status);
            EXPECT_EQ(plat::volumes::MountPoint(c.disk).has_value(), c.status == 0);
        }
        // Either way the disk ends up unmounted, which matters because later cases use the same
        // disks again. After a refusal it is mounted once without the approval to show that
        // nothing lingers.
        if (c.status == 0) {
            ASSERT_EQ(StatusOf(Unmount(disk)), 0);
        } else {
            EXPECT_EQ(StatusOf(MountWithFlags(disk, std::nullopt, 1)), 0)
                << "the approval ends with its object";
            ASSERT_EQ(StatusOf(Unmount(disk)), 0);
        }
    }

    // A whole-disk mount asks for each volume, and tells the refusal.
    {
        MountApproval approval = MountApproval::RefuseOneDisk(m_session, "disk0s1");
        // Refusing one volume makes the whole request report busy, yet the other volume, disk0s3,
        // is mounted all the same.
        EXPECT_EQ(StatusOf(MountWholeDisk(DiskNamed("disk0"))), plat::kDAReturnBusy);
    }
    EXPECT_FALSE(plat::volumes::MountPoint("disk0s1"));
    EXPECT_EQ(plat::volumes::MountPoint("disk0s3"), "/Volumes/BOOTCAMP");
}

TEST_F(DiskArbitration, MountAndGetPath) {
    Disk disk = DiskNamed("disk0s3");
    // The refusal stays in force until the file is rewritten. disk0s3 is still mounted from the
    // start, so the call has a path to return in spite of it.
    m_machine.WriteFile("run/diskarb.json", R"({"dissent": {"mount:disk0s3": "0xF8DA0002"}})");
    auto answer = MountAndGetPath(disk);
    Result<FilePath> mounted = Await(answer, kBound);
    ASSERT_TRUE(mounted) << "a mounted volume counts as a success, whatever the dissent";
    EXPECT_EQ(mounted->string(), "/Volumes/BOOTCAMP");

    m_machine.WriteFile("run/diskarb.json", "{}");
    // The request as a whole reports busy, but disk0s3 does get unmounted, and the refused mount
    // below depends on that.
    ASSERT_EQ(StatusOf(UnmountWholeDisk(DiskNamed("disk0"))), plat::kDAReturnBusy)
        << "the system volume stays";
    EXPECT_FALSE(plat::volumes::MountPoint("disk0s3"));
    m_machine.WriteFile("run/diskarb.json", R"({"dissent": {"mount:disk0s3": "0xF8DA0002"}})");
    answer = MountAndGetPath(disk);
    // The same dissent as before is now an error, since there is no mount point to fall back on.
    Result<FilePath> refused = Await(answer, kBound);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::error_code(int(plat::kDAReturnBusy), ErrorCategory()));
    auto logged = plat::system_log::Messages();
    EXPECT_NE(std::find_if(logged.begin(), logged.end(),
                           [](const std::string& m) {
                               return m.rfind("mount operation for disk0s3 failed: ", 0) == 0;
                           }),
              logged.end());

    m_machine.WriteFile("run/diskarb.json", "{}");
    // With the refusal lifted the same disk mounts again, so the failed attempt has left nothing
    // that blocks it.
    answer = MountAndGetPath(disk);
    mounted = Await(answer, kBound);
    ASSERT_TRUE(mounted);
    EXPECT_EQ(mounted->string(), "/Volumes/BOOTCAMP");
}

// A wait runs for its bound at most, then counts as kDAReturnError; the late
// answer still comes to the future.
TEST_F(DiskArbitration, AWaitPastItsBoundIsAnError) {
    Disk disk = DiskNamed("disk0s3");
    // Answers take 600 ms, far more than the 50 ms bound used below and far less than kBound, so
    // the short waits run out and the long ones do not.
    m_machine.WriteFile("run/diskarb.json", R"({"delay_ms": {"unmount": 600, "mount": 600}})");
    auto answer = Unmount(disk);
    const auto start = std::chrono::steady_clock::now();
    Dissent late = Await(answer, 50ms);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->Status(), plat::kDAReturnError);
    // Shows that the wait ended by its own bound. The limit of 1 s leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // Await must not consume the future when time runs out; otherwise the late answer could not be
    // fetched.
    ASSERT_TRUE(answer.valid());
    EXPECT_EQ(answer.wait_for(kBound), std::future_status::ready);
    // Also makes sure that the disk is unmounted before the next part asks for a mount.
    EXPECT_FALSE(answer.get()) << "the unmount itself went through";

    plat::da::ClearRequests();
    // The caller gets nothing after 50 ms, but the request has been sent and still completes
    // later.
    EXPECT_FALSE(MountAtTemporaryDirectory(disk, 1, 50ms));
    ASSERT_EQ(Mounts().size(), 1u);
    // The late answer comes while the session lives.
    for (int i = 0; i < 200 && !plat::volumes::MountPoint("disk0s3"); ++i) {
        // At most 200 rounds of 20 ms, so about 4 s, for a mount that is delayed by 600 ms.
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(plat::volumes::MountPoint("disk0s3"), Mounts()[0].path);
    // The queue is serial, so once this answer has come, the late mount's answer is no longer
    // waiting when the session is destroyed.
    auto drained = Unmount(disk);
    EXPECT_FALSE(Await(drained, kBound)) << "the queue has answered everything before";
}

}  // namespace
}  // namespace mcom::disk_arbitration
