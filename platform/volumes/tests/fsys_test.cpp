/*
 * Drives the file-system calls against temporary simulated machines and checks return values,
 * errno and the recorded state. Most tests use the sample disks, where disk0s2 is the HFS+ system
 * volume at "/" and disk0s3 the NTFS volume at /Volumes/BOOTCAMP; the snapshot test builds its own
 * APFS machine. Scripted outcomes are set by writing run/fsctl.json just before the call that
 * reads them, so the order of steps within a test matters.
 */
#include "volumes/fsys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "simmac/machine_root.h"
#include "testing/test_machine.h"
#include "volumes/volumes.h"

namespace plat {
namespace {

using plat::testing::TestMachine;

// Each test gets its own machine, so facts, freezes and scripts do not carry over from one test to
// another.
class SampleFs : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!m_machine.UseSampleDisks(&why)) {
            ORV_TOOL_MISSING(why);
        }
    }
    TestMachine m_machine;
};

TEST_F(SampleFs, StatfsNamesTheVolumeAndItsUse) {
    std::string error;
    ASSERT_TRUE(volumes::SetVolumeFact("disk0s2", "used", uint64_t(10) << 20, &error));
    struct statfs s;
    ASSERT_EQ(plat::statfs("/", &s), 0);
    EXPECT_STREQ(s.f_mntfromname, "/dev/disk0s2");
    EXPECT_STREQ(s.f_mntonname, "/");
    EXPECT_STREQ(s.f_fstypename, "hfs");
    EXPECT_TRUE(s.f_flags & MNT_ROOTFS);
    // Multiplying blocks by block size checks the volume in bytes, 1024 MiB in all and 10 MiB in
    // use, without fixing the block size in the test.
    EXPECT_EQ(uint64_t(s.f_blocks) * s.f_bsize, 1024ull << 20);
    EXPECT_EQ(uint64_t(s.f_blocks - s.f_bavail) * s.f_bsize, 10ull << 20);

    // A host path below root/ is the macOS path it maps to.
    ASSERT_EQ(plat::statfs((m_machine.path() + "/root/Volumes/BOOTCAMP").c_str(), &s), 0);
    EXPECT_STREQ(s.f_mntfromname, "/dev/disk0s3");
    EXPECT_FALSE(s.f_flags & MNT_ROOTFS);
    ASSERT_EQ(plat::statfs("/System/Library", &s), 0);
    EXPECT_STREQ(s.f_mntfromname, "/dev/disk0s2");

    // Outside the machine: the host's file system, no device.
    ASSERT_EQ(plat::statfs(m_machine.path().c_str(), &s), 0);
    EXPECT_STREQ(s.f_mntfromname, "");
    EXPECT_GT(s.f_blocks, 0u);

    // errno is cleared first so that the value checked afterwards comes from this call.
    errno = 0;
    EXPECT_EQ(plat::statfs("/no/such/folder", &s), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(SampleFs, FreezeAndThawOfTheSystemVolume) {
    EXPECT_EQ(plat::fsctl("/", FSCTL_FREEZE_FS, nullptr, 0), 0);
    EXPECT_TRUE(volumes::IsFrozen("disk0s2"));
    EXPECT_EQ(plat::fsctl("/", FSCTL_FREEZE_FS, nullptr, 0), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(plat::fsctl("/", FSCTL_THAW_FS, nullptr, 0), 0);
    EXPECT_FALSE(volumes::IsFrozen("disk0s2"));
    EXPECT_EQ(plat::fsctl("/", FSCTL_THAW_FS, nullptr, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(plat::fsctl("/Volumes/BOOTCAMP", FSCTL_FREEZE_FS, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOTSUP) << "NTFS cannot be frozen";

    m_machine.WriteFile("run/fsctl.json", R"({"freeze_error": "EPERM"})");
    EXPECT_EQ(plat::fsctl("/", FSCTL_FREEZE_FS, nullptr, 0), -1);
    EXPECT_EQ(errno, EPERM);

    // The kernel thaws a volume whose freezer has ended.
    pid_t child = ::fork();
    // The child ends at once and is reaped before its pid is used. An unreaped child would still
    // answer kill with signal 0 and count as a live freezer.
    if (child == 0) {
        ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
    m_machine.WriteFile("run/fsctl.json",
                        "{\"frozen\": {\"disk0s2\": " + std::to_string(child) + "}}");
    EXPECT_FALSE(volumes::IsFrozen("disk0s2"));
    // The stale entry does not block a new freeze, which records this process's pid; that is why
    // the thaw after it is accepted.
    EXPECT_EQ(plat::fsctl("/", FSCTL_FREEZE_FS, nullptr, 0), 0);
    EXPECT_EQ(plat::fsctl("/", FSCTL_THAW_FS, nullptr, 0), 0);
}

TEST_F(SampleFs, HfsResizeAnswersOnlyWhatIsScripted) {
    uint64_t size = 512ull << 20;
    EXPECT_EQ(plat::fsctl("/", HFSIOC_RESIZE_VOLUME, &size, 0), -1);
    EXPECT_EQ(errno, ENOTSUP) << "no HFS+ engine: never a silent success";
    EXPECT_EQ(plat::fsctl("/Volumes/BOOTCAMP", HFSIOC_RESIZE_VOLUME, &size, 0), -1);
    EXPECT_EQ(errno, ENOTTY);
    uint32_t percent = 0;
    EXPECT_EQ(plat::fsctl("/", HFSIOC_RESIZE_PROGRESS, &percent, 0), -1);
    EXPECT_EQ(errno, EINVAL) << "no resize running";

    // Bare strings are the short form of an answer. Each resize uses up one, so the third call
    // below is back to ENOTSUP.
    m_machine.WriteFile("run/fsctl.json", R"({"hfs_resize": ["EAGAIN", "ok"]})");
    EXPECT_EQ(plat::fsctl("/", HFSIOC_RESIZE_VOLUME, &size, 0), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(plat::fsctl("/", HFSIOC_RESIZE_VOLUME, &size, 0), 0);
    EXPECT_EQ(volumes::FindVolume("disk0s2")->size, size);
    EXPECT_EQ(plat::fsctl("/", HFSIOC_RESIZE_VOLUME, &size, 0), -1);
    EXPECT_EQ(errno, ENOTSUP) << "the script is used up";
}

TEST_F(SampleFs, ThreadsWatchAResizeProgress) {
    m_machine.WriteFile("run/fsctl.json",
                        R"({"hfs_resize": [{"errno": 0, "progress": [10, 50, 90]}]})");
    // The flag is atomic because both threads use it while running. `result` is a plain int, which
    // is fine as it is read only after join.
    std::atomic<bool> done{false};
    int result = -2;
    std::thread worker([&] {
        uint64_t size = 900ull << 20;
        result = plat::fsctl("/", HFSIOC_RESIZE_VOLUME, &size, 0);
        done = true;
    });
    std::vector<uint32_t> seen;
    // Polls made before the resize has registered fail with EINVAL and are passed over. The last
    // percentage can be answered twice before the worker wakes, so a value equal to the previous
    // one is dropped. The two-second limit in the resize keeps this loop from running forever if
    // reads stop.
    while (!done) {
        uint32_t p = 0;
        if (plat::fsctl("/", HFSIOC_RESIZE_PROGRESS, &p, 0) == 0 &&
            (seen.empty() || seen.back() != p)) {
            seen.push_back(p);
        }
        std::this_thread::yield();
    }
    worker.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(seen, (std::vector<uint32_t>{10, 50, 90}));
}

TEST(Snapshots, ListedInEntriesAcrossCalls) {
    TestMachine machine;
    std::string why;
    if (!machine.AddGptDisk(0, 64, {{"AF0A", 0, ""}}, &why)) {
        ORV_TOOL_MISSING(why);
    }
    machine.WriteSystem(0, "disk1s1");
    machine.WriteFile("disks/apfs.json", R"({"containers": [{"bsd_name": "disk1",
        "stores": [{"bsd_name": "disk0s1"}], "volumes": [{"bsd_name": "disk1s1"}]}]})");
    std::vector<std::string> names = {"com.apple.TimeMachine.2024-05-01-101010.local",
                                      "com.apple.TimeMachine.2024-05-02-111111.local", "other"};
    std::string error;
    ASSERT_TRUE(volumes::SetSnapshots("disk1s1", names, &error)) << error;

    int fd = ::open(simmac::HostPath("/").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    attrlist al{ATTR_BIT_MAP_COUNT, 0, ATTR_CMN_NAME | ATTR_CMN_RETURNED_ATTRS, 0, 0, 0, 0};
    // The two long names have 45 characters and take 80 bytes each, which fills the 160 exactly.
    // "other" needs 24 + 8 + 6 = 38, rounded to 40, and goes to the second call, hence the counts
    // 2, 1, 0.
    alignas(8) uint8_t buf[160];  // room for two entries a call
    std::vector<std::string> listed;
    std::vector<int> counts;
    // Four rounds are one more than needed, so a listing that never reported its end would show up
    // as a wrong count instead of a hang.
    for (int round = 0; round < 4; ++round) {
        int n = fs_snapshot_list(fd, &al, buf, sizeof buf, 0);
        counts.push_back(n);
        if (n <= 0) {
            break;
        }
        uint8_t* e = buf;
        for (int i = 0; i < n; ++i) {
            uint32_t length;
            std::memcpy(&length, e, 4);
            attribute_set_t set;
            std::memcpy(&set, e + 4, sizeof set);
            EXPECT_TRUE(set.commonattr & ATTR_CMN_NAME);
            attrreference_t ref;
            // The reference starts at 24, after the 4-byte length and the 20-byte attribute set.
            // Its offset is relative to itself, so the name is read from 24 plus that offset.
            std::memcpy(&ref, e + 24, sizeof ref);
            listed.emplace_back(reinterpret_cast<const char*>(e + 24 + ref.attr_dataoffset));
            e += length;
        }
    }
    EXPECT_EQ(counts, (std::vector<int>{2, 1, 0}));
    EXPECT_EQ(listed, names);
    // The round that answered 0 reset the position, so this call starts at the first name, whose
    // 80 bytes cannot fit in 16.
    EXPECT_EQ(fs_snapshot_list(fd, &al, buf, 16, 0), -1);
    EXPECT_EQ(errno, EINVAL) << "a buffer too small for one entry";
    ::close(fd);

    // The second deletion finds no such name and must report false, leaving the other two
    // snapshots in place.
    EXPECT_TRUE(volumes::DeleteSnapshot(names[1], &error));
    EXPECT_FALSE(volumes::DeleteSnapshot(names[1], &error));
    EXPECT_EQ(volumes::Snapshots("disk1s1").size(), 2u);
}

}  // namespace
}  // namespace plat
