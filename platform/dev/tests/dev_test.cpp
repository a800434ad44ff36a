#include "dev/dev.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "simmac/disk_table.h"
#include "simmac/machine_root.h"
#include "testing/sample_machine.h"
#include "testing/test_machine.h"

namespace plat {
namespace {

using testing::Quote;
using testing::RunShell;

constexpr uint64_t kMiB = 1 << 20;

class DevTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        m_root = testing::SharedSampleMac(&why);
        if (m_root.empty()) {
            ORV_TOOL_MISSING(why);
        }
        m_env = std::make_unique<testing::ScopedEnv>("SIMMAC_ROOT", m_root);
        std::string error;
        auto d = simmac::LoadDisk(0, &error);
        ASSERT_TRUE(d) << error;
        m_disk0 = *d;
    }

    std::string Image(int n = 0) const {
        return m_root + "/disks/disk" + std::to_string(n) + ".img";
    }
    const simmac::Partition& Part(uint32_t n) const { return *m_disk0.FindPartition(n); }

    std::string m_root;
    std::unique_ptr<testing::ScopedEnv> m_env;
    simmac::Disk m_disk0;
};

std::vector<uint8_t> Random(std::mt19937& rng, size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) {
        b = uint8_t(rng());
    }
    return v;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

TEST_F(DevTest, WindowWritesLandInTheirPartitionOnly) {
    const simmac::Partition& s3 = Part(3);
    const uint64_t len = s3.length;
    // What must not change: the other partitions, the gap, both GPT copies.
    struct Region {
        const char* what;
        uint64_t offset, length;
        std::string sha;
    };
    std::vector<Region> keep = {
        {"primary GPT", 0, 34 * 512, {}},
        {"EFI", Part(1).offset, Part(1).length, {}},
        {"macOS", Part(2).offset, Part(2).length, {}},
        {"gap", Part(2).offset + Part(2).length, s3.offset - Part(2).offset - Part(2).length, {}},
        {"after BOOTCAMP", s3.offset + len, m_disk0.size - s3.offset - len, {}},
    };
    for (auto& r : keep) {
        r.sha = testing::Sha256Of(Image(), r.offset, r.length);
        ASSERT_EQ(r.sha.size(), 64u) << r.what;
    }

    int fd = plat::open("/dev/rdisk0s3", O_RDWR | O_SHLOCK);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    uint32_t bs = 0;
    uint64_t blocks = 0;
    ASSERT_EQ(plat::ioctl(fd, DKIOCGETBLOCKSIZE, &bs), 0);
    ASSERT_EQ(plat::ioctl(fd, DKIOCGETBLOCKCOUNT, &blocks), 0);
    EXPECT_EQ(bs, 512u);
    EXPECT_EQ(blocks * bs, len);
    struct ::stat st;
    ASSERT_EQ(plat::fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_size, 0);

    // Random block writes into the first and the last 8 MiB of the window,
    // the first and the last block among them; a model keeps what they wrote.
    const uint64_t span = 8 * kMiB;
    std::vector<uint8_t> head(span), tail(span);
    ASSERT_EQ(plat::pread(fd, head.data(), span, 0), ssize_t(span));
    ASSERT_EQ(plat::pread(fd, tail.data(), span, off_t(len - span)), ssize_t(span));
    std::mt19937 rng(77);
    for (int i = 0; i < 300; ++i) {
        uint64_t count = (1 + rng() % 64) * 512;
        uint64_t at = (rng() % ((span - count) / 512)) * 512;
        if (i == 0) {
            at = 0;
        }
        bool at_tail = i == 1 || rng() % 2;
        if (i == 1) {
            at = span - count;
        }
        auto data = Random(rng, count);
        uint64_t where = at_tail ? len - span + at : at;
        ASSERT_EQ(plat::pwrite(fd, data.data(), count, off_t(where)), ssize_t(count)) << where;
        std::memcpy((at_tail ? tail : head).data() + at, data.data(), count);
    }

    // A write that would cross the end is refused whole; so is one at it.
    std::vector<uint8_t> last_before(512), last_after(512);
    ASSERT_EQ(plat::pread(fd, last_before.data(), 512, off_t(len - 512)), 512);
    std::vector<uint8_t> two(1024, 0xEE);
    errno = 0;
    EXPECT_EQ(plat::pwrite(fd, two.data(), 1024, off_t(len - 512)), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(plat::pwrite(fd, two.data(), 512, off_t(len)), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(plat::pwrite(fd, two.data(), 512, off_t(len + (1u << 30))), -1);
    ASSERT_EQ(plat::pread(fd, last_after.data(), 512, off_t(len - 512)), 512);
    EXPECT_EQ(last_after, last_before);
    // Reads stop at the end.
    EXPECT_EQ(plat::pread(fd, two.data(), 1024, off_t(len - 512)), 512);
    EXPECT_EQ(plat::pread(fd, two.data(), 512, off_t(len)), 0);
    // Raw nodes move whole blocks only; negative offsets are refused.
    EXPECT_EQ(plat::pread(fd, two.data(), 100, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(plat::pwrite(fd, two.data(), 512, 7), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(plat::pread(fd, two.data(), 512, -512), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(plat::close(fd), 0);

    // The image, read by dd, holds what the model says, and so do our reads.
    testing::TempDir tmp;
    WriteFile(tmp / "head.model", head);
    WriteFile(tmp / "tail.model", tail);
    ASSERT_TRUE(testing::Extract(Image(), s3.offset, span, tmp / "head.dd"));
    ASSERT_TRUE(testing::Extract(Image(), s3.offset + len - span, span, tmp / "tail.dd"));
    int rfd = plat::open("/dev/disk0s3", O_RDONLY);
    ASSERT_GE(rfd, 0);
    std::vector<uint8_t> back(span);
    ASSERT_EQ(plat::pread(rfd, back.data(), span, off_t(len - span)), ssize_t(span));
    WriteFile(tmp / "tail.ours", back);
    plat::close(rfd);
    std::string out;
    EXPECT_EQ(RunShell("cmp " + Quote(tmp / "head.model") + " " + Quote(tmp / "head.dd"), &out), 0)
        << out;
    EXPECT_EQ(RunShell("cmp " + Quote(tmp / "tail.model") + " " + Quote(tmp / "tail.dd"), &out), 0)
        << out;
    EXPECT_EQ(RunShell("cmp " + Quote(tmp / "tail.ours") + " " + Quote(tmp / "tail.dd"), &out), 0)
        << out;

    for (auto& r : keep) {
        EXPECT_EQ(testing::Sha256Of(Image(), r.offset, r.length), r.sha) << r.what;
    }
    if (testing::MissingTool({"sgdisk"}).empty()) {
        EXPECT_EQ(RunShell("PATH=$PATH:/sbin:/usr/sbin sgdisk -v " + Quote(Image()), &out), 0);
        EXPECT_NE(out.find("No problems found"), std::string::npos) << out;
    }
}

TEST_F(DevTest, BlockNodesTakeAnyOffsetAndKeepAPosition) {
    const simmac::Partition& s2 = Part(2);
    int fd = plat::open("/dev/disk0s2", O_RDWR);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    struct ::stat st;
    ASSERT_EQ(plat::fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISBLK(st.st_mode));

    // The HFS+ volume header of the macOS partition, read unaligned: the
    // signature and version, then the last-mounted-by field of a journaled
    // volume.
    char buf[32];
    ASSERT_EQ(plat::pread(fd, buf, 3, 1025), 3);
    EXPECT_EQ(std::string(buf, 3), std::string("+\0\x04", 3));
    ASSERT_EQ(plat::lseek(fd, 1033, SEEK_SET), 1033);
    ASSERT_EQ(plat::read(fd, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "FSJ");
    EXPECT_EQ(plat::lseek(fd, 0, SEEK_CUR), 1036);
    EXPECT_EQ(plat::lseek(fd, 5, SEEK_END), 5) << "the end of a device is its fstat size, 0";
    EXPECT_EQ(plat::lseek(fd, -6, SEEK_CUR), -1);
    EXPECT_EQ(errno, EINVAL);

    const uint64_t at = s2.length - 3;
    ASSERT_EQ(plat::lseek(fd, off_t(at), SEEK_SET), off_t(at));
    EXPECT_EQ(plat::write(fd, "xyzw", 4), -1) << "would cross the end";
    EXPECT_EQ(errno, ENOSPC);
    ASSERT_EQ(plat::write(fd, "xyz", 3), 3);
    EXPECT_EQ(plat::read(fd, buf, 1), 0);
    ASSERT_EQ(plat::close(fd), 0);

    testing::TempDir tmp;
    ASSERT_TRUE(testing::Extract(Image(), s2.offset + at, 3, tmp / "x"));
    std::ifstream in(tmp / "x");
    std::string got;
    in >> got;
    EXPECT_EQ(got, "xyz");
}

TEST_F(DevTest, OpenRefusals) {
    struct Case {
        const char* path;
        int flags;
        int err;
    };
    const Case cases[] = {
        {"/dev/disk9", O_RDONLY, ENOENT},
        {"/dev/rdisk0s4", O_RDONLY, ENOENT},
        {"/dev/disk0s0", O_RDONLY, ENOENT},  // not a device name: the host has none
        {"/dev/disk0", O_RDONLY | O_DIRECTORY, ENOTDIR},
        {"/dev/disk0", O_RDWR | O_CREAT | O_EXCL, EEXIST},
        {"/dev/disk0", O_RDONLY | O_SHLOCK | O_EXLOCK, EINVAL},
    };
    for (const Case& c : cases) {
        errno = 0;
        EXPECT_EQ(plat::open(c.path, c.flags), -1) << c.path;
        EXPECT_EQ(errno, c.err) << c.path;
    }

    int fd = plat::open("/dev/rdisk1", O_WRONLY);
    ASSERT_GE(fd, 0);
    char b[512];
    EXPECT_EQ(plat::pread(fd, b, 512, 0), -1);
    EXPECT_EQ(errno, EBADF);
    plat::close(fd);
    fd = plat::open("/dev/rdisk1s1", O_RDONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(plat::pwrite(fd, b, 512, 0), -1);
    EXPECT_EQ(errno, EBADF);
    uint64_t blocks = 0;
    ASSERT_EQ(plat::ioctl(fd, DKIOCGETBLOCKCOUNT, &blocks), 0);
    EXPECT_EQ(blocks, 522240u) << "the MBR disk's partition";
    EXPECT_EQ(plat::ioctl(fd, 0x12345678, &blocks), -1);
    EXPECT_EQ(errno, ENOTTY);
    // A host read of the descriptor sees no disk bytes.
    EXPECT_EQ(::pread(fd, b, 512, 0), 0);
    plat::close(fd);
    struct ::stat st;
    ASSERT_EQ(::stat(Image(1).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 256ll << 20) << "O_TRUNC leaves a device alone";

    ASSERT_EQ(plat::stat("/dev/disk0s3", &st), 0);
    EXPECT_TRUE(S_ISBLK(st.st_mode));
    ASSERT_EQ(plat::stat("/dev/rdisk0", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(plat::stat("/dev/disk0s9", &st), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(DevTest, ReadOnlyMediaRefuseWriters) {
    testing::TempDir mac;
    ASSERT_EQ(RunShell("mkdir " + Quote(mac / "disks") + " && truncate -s 1M " +
                       Quote(mac / "disks/disk2.img")),
              0);
    std::ofstream(mac / "disks/disk2.json") << R"({"writable": false})";
    testing::ScopedEnv env("SIMMAC_ROOT", mac.path());
    EXPECT_EQ(plat::open("/dev/rdisk2", O_RDWR), -1);
    EXPECT_EQ(errno, EROFS);
    int fd = plat::open("/dev/rdisk2", O_RDONLY);
    ASSERT_GE(fd, 0);
    uint32_t writable = 1;
    ASSERT_EQ(plat::ioctl(fd, DKIOCISWRITABLE, &writable), 0);
    EXPECT_EQ(writable, 0u);
    plat::close(fd);

    // A disk the system protects: no writers through /dev, readers welcome.
    std::ofstream(mac / "disks/disk2.json") << R"({"device_write_refused": true})";
    EXPECT_EQ(plat::open("/dev/disk2", O_WRONLY), -1);
    EXPECT_EQ(errno, EPERM);
    fd = plat::open("/dev/rdisk2", O_RDONLY | O_SHLOCK);
    EXPECT_GE(fd, 0);
    plat::close(fd);

    std::ofstream(mac / "disks/disk2.json") << R"({"writable": fals)";
    EXPECT_EQ(plat::open("/dev/rdisk2", O_RDONLY), -1);
    EXPECT_EQ(errno, EIO) << "a broken disk description is an I/O error, not a crash";
}

TEST_F(DevTest, HostPathsPassThrough) {
    testing::TempDir tmp;
    std::ofstream(tmp / "f") << "hello";
    int fd = plat::open((tmp / "f").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(plat::IsDevice(fd));
    char b[8] = {};
    EXPECT_EQ(plat::pread(fd, b, 5, 0), 5);
    EXPECT_STREQ(b, "hello");
    struct ::stat st;
    ASSERT_EQ(plat::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 5);
    EXPECT_EQ(plat::close(fd), 0);

    fd = plat::open("/dev/null", O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(plat::write(fd, "x", 1), 1);
    plat::close(fd);

    // Locks on host files are flock locks too.
    int a = plat::open((tmp / "f").c_str(), O_RDONLY | O_EXLOCK);
    ASSERT_GE(a, 0);
    EXPECT_EQ(plat::open((tmp / "f").c_str(), O_RDONLY | O_SHLOCK | O_NONBLOCK), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    plat::close(a);
}

TEST_F(DevTest, LocksInOneProcess) {
    struct Case {
        int first, second;
        bool granted;
    };
    const Case cases[] = {
        {O_SHLOCK, O_SHLOCK, true},  {O_SHLOCK, O_EXLOCK, false}, {O_EXLOCK, O_SHLOCK, false},
        {O_EXLOCK, O_EXLOCK, false}, {0, O_EXLOCK, true},         {O_EXLOCK, 0, true},
    };
    for (const Case& c : cases) {
        int a = plat::open("/dev/rdisk0s1", O_RDONLY | c.first);
        ASSERT_GE(a, 0);
        int b = plat::open("/dev/rdisk0s1", O_RDONLY | c.second | O_NONBLOCK);
        EXPECT_EQ(b >= 0, c.granted) << c.first << " then " << c.second;
        if (b >= 0) {
            plat::close(b);
        } else {
            EXPECT_EQ(errno, EAGAIN);
            EXPECT_EQ(EAGAIN, EWOULDBLOCK);
        }
        // Each node is its own lock: the whole disk and the block node are free.
        int other = plat::open("/dev/disk0s1", O_RDONLY | O_EXLOCK | O_NONBLOCK);
        EXPECT_GE(other, 0);
        plat::close(other);
        plat::close(a);
    }
    // Closing the holder frees the lock.
    int a = plat::open("/dev/rdisk0", O_RDWR | O_EXLOCK);
    plat::close(a);
    int b = plat::open("/dev/rdisk0", O_RDWR | O_EXLOCK | O_NONBLOCK);
    EXPECT_GE(b, 0);
    plat::close(b);
}

// Waits for a child and gives its exit status.
int Reap(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

TEST_F(DevTest, LocksAcrossProcesses) {
    int holder = plat::open("/dev/rdisk0s2", O_RDONLY | O_EXLOCK);
    ASSERT_GE(holder, 0);
    int to_child[2], to_parent[2];
    ASSERT_EQ(::pipe(to_child), 0);
    ASSERT_EQ(::pipe(to_parent), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Refused without waiting, shared or exclusive; another node is free.
        int code = 0;
        if (plat::open("/dev/rdisk0s2", O_RDONLY | O_SHLOCK | O_NONBLOCK) != -1 ||
            errno != EAGAIN) {
            code = 10;
        } else if (plat::open("/dev/rdisk0s2", O_RDONLY | O_EXLOCK | O_NONBLOCK) != -1) {
            code = 11;
        } else if (plat::open("/dev/disk0s2", O_RDONLY | O_EXLOCK | O_NONBLOCK) < 0) {
            code = 12;
        }
        // The inherited descriptor shares the parent's lock: closing it here
        // does not free it.
        plat::close(holder);
        if (!code && plat::open("/dev/rdisk0s2", O_RDONLY | O_SHLOCK | O_NONBLOCK) != -1) {
            code = 13;
        }
        char c = 'r';
        ::write(to_parent[1], &c, 1);
        // Now wait, blocking, for the parent to let go.
        if (!code) {
            int fd = plat::open("/dev/rdisk0s2", O_RDONLY | O_EXLOCK);
            char got = 0;
            // The parent writes 'x' just before it closes; 'x' must be there.
            if (fd < 0 || ::read(to_child[0], &got, 1) != 1 || got != 'x') {
                code = 14;
            }
        }
        ::_exit(code);
    }
    char c;
    ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(::write(to_child[1], "x", 1), 1);
    plat::close(holder);
    EXPECT_EQ(Reap(pid), 0);
    for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) {
        ::close(fd);
    }
}

TEST(DevPrivacy, DeniedPlacesFailWithEPERM) {
    testing::TestMachine mac;
    mac.WriteFile("root/Library/Application Support/com.apple.TCC/TCC.db", "x");
    mac.WriteFile("root/Library/other", "y");
    const std::string tcc = simmac::HostPath("/Library/Application Support/com.apple.TCC");
    char value[16];
    errno = 0;
    EXPECT_EQ(plat::getxattr(tcc.c_str(), "com.apple.rootless", value, sizeof value, 0, 0), -1);
    EXPECT_NE(errno, EPERM) << "no attribute, but not denied";
    int fd = plat::open((tcc + "/TCC.db").c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    plat::close(fd);

    mac.WriteSystem(0, "disk0s2",
                    R"("privacy": {"denied": ["/Library/Application Support/com.apple.TCC"]})");
    errno = 0;
    EXPECT_EQ(plat::getxattr(tcc.c_str(), "com.apple.rootless", nullptr, 0, 0, 0), -1);
    EXPECT_EQ(errno, EPERM);
    errno = 0;
    EXPECT_EQ(plat::open((tcc + "/TCC.db").c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, EPERM);
    fd = plat::open(simmac::HostPath("/Library/other").c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << "only the denied places";
    plat::close(fd);
}

// The power cut: the armed budget of writes lands, the next write ends the
// process before it touches the image; reads do not count.
TEST(DevPowerCut, TheWriteAfterTheBudgetEndsTheProcess) {
    testing::TestMachine mac;
    mac.WriteFile("disks/disk0.img", std::string(64 * 1024, '\0'));
    for (uint64_t budget : {0, 1, 3}) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int fd = plat::open("/dev/rdisk0", O_RDWR);
            if (fd < 0) {
                ::_exit(20);
            }
            const uint64_t before = DeviceWriteCount();
            ArmPowerCut(budget);
            std::vector<char> sector(512);
            for (int i = 0; i < 5; ++i) {
                if (plat::pread(fd, sector.data(), 512, 0) != 512) {
                    ::_exit(21);
                }
                std::memset(sector.data(), 'a' + i, 512);
                if (plat::pwrite(fd, sector.data(), 512, off_t(i) * 512) != 512) {
                    ::_exit(22);
                }
            }
            ::_exit(DeviceWriteCount() - before == 5 ? 0 : 23);
        }
        const int status = Reap(pid);
        const std::string image = mac.ReadFile("disks/disk0.img");
        uint64_t landed = 0;
        while (landed < 5 && image[landed * 512] == char('a' + landed)) {
            ++landed;
        }
        if (budget == 0) {
            EXPECT_EQ(status, 0) << "nothing armed: the writes all land";
            EXPECT_EQ(landed, 5u);
        } else {
            EXPECT_EQ(status, kPowerCutExitStatus) << budget;
            EXPECT_EQ(landed, budget);
        }
        mac.WriteFile("disks/disk0.img", std::string(64 * 1024, '\0'));
    }

    // Armed from the environment for a process the test starts.
    testing::ScopedEnv cut("SIMMAC_POWER_CUT_AFTER_WRITES", "2");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = plat::open("/dev/rdisk0", O_RDWR);
        std::vector<char> sector(512, 'z');
        for (int i = 0; fd >= 0 && i < 5; ++i) {
            plat::pwrite(fd, sector.data(), 512, off_t(i) * 512);
        }
        ::_exit(0);
    }
    EXPECT_EQ(Reap(pid), kPowerCutExitStatus);
    const std::string image = mac.ReadFile("disks/disk0.img");
    EXPECT_EQ(image[512], 'z');
    EXPECT_EQ(image[1024], '\0');
}

// The drive's cache at a cut: a script of writes and synchronizes through
// the whole disk (W) and its first partition (P), the last write cut. What
// each sector of the image then holds, one letter a sector ('0' as it
// was): two whole-disk sectors, then the partition's sectors 0 and 1.
class DevWriteCache : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!m_mac.AddGptDisk(0, 4, {{"AF00", 0, "A"}}, &why)) {
            ORV_TOOL_MISSING(why);
        }
        std::string error;
        auto d = simmac::LoadDisk(0, &error);
        ASSERT_TRUE(d) << error;
        m_partition = d->FindPartition(1)->offset;
        m_pristine = m_mac.ReadFile("disks/disk0.img");
    }

    // Runs the script in a child with the cache in `mode`, cut at its last
    // write or not at all; the child's status and the four sectors.
    std::pair<int, std::string> Run(UnflushedLoss mode, uint64_t seed, bool cut = true) {
        m_mac.WriteFile("disks/disk0.img", m_pristine);
        pid_t pid = ::fork();
        if (pid == 0) {
            SetUnflushedLoss(mode, seed);
            ::_exit(Script(cut));
        }
        const int status = Reap(pid);
        return {status, Sectors()};
    }

    static int Script(bool cut) {
        const int w = plat::open("/dev/rdisk0", O_RDWR);
        const int p = plat::open("/dev/rdisk0s1", O_RDWR);
        if (w < 0 || p < 0) {
            return 20;
        }
        const uint64_t flushes = DeviceFlushCount();
        ArmPowerCut(cut ? 5 : 1000);
        auto put = [](int fd, char c, int sectors, off_t at) {
            std::vector<char> bytes(size_t(sectors) * 512, c);
            return plat::pwrite(fd, bytes.data(), bytes.size(), off_t(at) * 512) ==
                   ssize_t(bytes.size());
        };
        bool ok = put(w, 'a', 1, kWhole) && plat::fsync(w) == 0;  // durable
        ok = ok && put(p, 'b', 1, 0);                             // durable: the same disk
        ok = ok && plat::ioctl(w, DKIOCSYNCHRONIZE, nullptr) == 0;
        ok = ok && put(w, 'c', 2, kWhole) && put(w, 'd', 1, kWhole + 1) && put(p, 'e', 1, 1);
        ok = ok && DeviceFlushCount() - flushes == 2;
        plat::close(p);  // closing is no flush
        if (!ok) {
            return 21;
        }
        put(w, 'f', 1, kWhole + 2);  // the cut comes here when armed
        return 0;
    }

    std::string Sectors() const {
        const std::string image = m_mac.ReadFile("disks/disk0.img");
        std::string out;
        for (uint64_t at : {kWhole * 512, kWhole * 512 + 512, m_partition, m_partition + 512}) {
            const char c = image[at];
            const std::string sector = image.substr(at, 512);
            out += sector == m_pristine.substr(at, 512) ? '0'
                   : sector == std::string(512, c)      ? c
                                                        : '?';
        }
        return out;
    }

    // Between the GPT and the first partition.
    static constexpr uint64_t kWhole = 100;

    testing::TestMachine m_mac;
    uint64_t m_partition = 0;
    std::string m_pristine;
};

TEST_F(DevWriteCache, WithoutALosingModeTheCutKeepsEveryWrite) {
    EXPECT_EQ(Run(UnflushedLoss::kNone, 0),
              std::make_pair(int(kPowerCutExitStatus), std::string("cdbe")));
}

TEST_F(DevWriteCache, AllUnflushedWritesAreLostAtTheCut) {
    EXPECT_EQ(Run(UnflushedLoss::kAll, 0),
              std::make_pair(int(kPowerCutExitStatus), std::string("a0b0")));
    // A process that ends without a cut loses nothing.
    EXPECT_EQ(Run(UnflushedLoss::kAll, 0, false), std::make_pair(0, std::string("cdbe")));
    // The spool goes with the process.
    std::string left;
    ASSERT_EQ(RunShell("ls " + Quote(m_mac / "disks"), &left), 0);
    EXPECT_EQ(left.find(".cache."), std::string::npos) << left;
}

TEST_F(DevWriteCache, ASeededCutKeepsASubsetInTheOrderWritten) {
    // 'c' over sectors 0-1, then 'd' over 1: a subset applied in order
    // over the durable 'a' gives one of four pairs; 'e' is kept or not.
    const std::set<std::string> pairs = {"a0", "cc", "ad", "cd"};
    std::set<std::string> seen;
    for (uint64_t seed = 1; seed <= 24; ++seed) {
        const auto [status, sectors] = Run(UnflushedLoss::kSeeded, seed);
        ASSERT_EQ(status, kPowerCutExitStatus) << seed;
        EXPECT_EQ(pairs.count(sectors.substr(0, 2)), 1u) << seed << ": " << sectors;
        EXPECT_EQ(sectors[2], 'b') << seed;
        EXPECT_TRUE(sectors[3] == '0' || sectors[3] == 'e') << seed << ": " << sectors;
        seen.insert(sectors);
        EXPECT_EQ(Run(UnflushedLoss::kSeeded, seed).second, sectors) << seed << ": the same seed";
    }
    EXPECT_GE(seen.size(), 5u) << "the seeds choose different subsets";
}

// A driver that writes the image itself (the kernel extension) reaches the
// same drive: its writes count toward the cut and enter the cache, its
// synchronize makes them durable, with the devices' writes of that disk.
TEST_F(DevWriteCache, ADriversWritesAndSynchronizesReachTheDrive) {
    m_mac.WriteFile("disks/disk0.img", m_pristine);
    const std::string image = m_mac / "disks/disk0.img";
    pid_t pid = ::fork();
    if (pid == 0) {
        SetUnflushedLoss(UnflushedLoss::kAll);
        const int fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
        const int w = plat::open("/dev/rdisk0", O_RDWR);
        if (fd < 0 || w < 0) {
            ::_exit(20);
        }
        const uint64_t writes = DeviceWriteCount();
        const uint64_t flushes = DeviceFlushCount();
        ArmPowerCut(3);
        std::vector<char> a(512, 'a'), b(512, 'b'), c(512, 'c'), e(512, 'e');
        bool ok = MediumWrite(fd, image.c_str(), a.data(), 512, kWhole * 512) == 512;
        ok = ok && plat::pwrite(w, b.data(), 512, kWhole * 512 + 512) == 512;
        ok = ok && MediumSynchronize(fd) == 0;  // both durable: the same disk
        ok = ok && MediumWrite(fd, image.c_str(), c.data(), 512, off_t(m_partition)) == 512;
        ok = ok && DeviceWriteCount() - writes == 3 && DeviceFlushCount() - flushes == 1;
        ok = ok && MediumWrite(fd, image.c_str(), nullptr, 0, 0) == 0;
        ok = ok && MediumWrite(fd, nullptr, a.data(), 512, 0) < 0;
        if (!ok) {
            ::_exit(21);
        }
        MediumWrite(fd, image.c_str(), e.data(), 512, off_t(m_partition + 512));  // the cut
        ::_exit(0);
    }
    EXPECT_EQ(Reap(pid), kPowerCutExitStatus);
    EXPECT_EQ(Sectors(), "ab00");
}

TEST_F(DevWriteCache, TheModeComesFromTheEnvironment) {
    testing::ScopedEnv loss("SIMMAC_POWER_CUT_LOSES_UNFLUSHED", "all");
    testing::ScopedEnv cut("SIMMAC_POWER_CUT_AFTER_WRITES", "2");
    m_mac.WriteFile("disks/disk0.img", m_pristine);
    pid_t pid = ::fork();
    if (pid == 0) {
        const int w = plat::open("/dev/rdisk0", O_RDWR);
        std::vector<char> a(512, 'a'), b(512, 'b');
        plat::pwrite(w, a.data(), 512, kWhole * 512);
        plat::fsync(w);
        plat::pwrite(w, b.data(), 512, kWhole * 512 + 512);
        plat::pwrite(w, b.data(), 512, kWhole * 512 + 1024);
        ::_exit(0);
    }
    EXPECT_EQ(Reap(pid), kPowerCutExitStatus);
    EXPECT_EQ(Sectors().substr(0, 2), "a0");
}

// Where a sweep finds its steps: the write count at each synchronize and at
// the end of a process that exits normally.
TEST_F(DevWriteCache, TheTraceNamesTheWriteCountOfEachSynchronize) {
    const std::string trace = m_mac / "trace.txt";
    testing::ScopedEnv env("SIMMAC_WRITE_TRACE", trace);
    // The count of the process, which the child goes on from.
    const uint64_t base = DeviceWriteCount();
    pid_t pid = ::fork();
    if (pid == 0) {
        const int w = plat::open("/dev/rdisk0", O_RDWR);
        std::vector<char> a(512, 'a');
        for (int i = 0; i < 3; ++i) {
            plat::pwrite(w, a.data(), 512, off_t(kWhole + i) * 512);
            if (i == 1) {
                plat::fsync(w);
            }
        }
        std::exit(0);
    }
    EXPECT_EQ(Reap(pid), 0);
    EXPECT_EQ(testing::ReadFile(trace),
              "sync " + std::to_string(base + 2) + "\nend " + std::to_string(base + 3) + "\n");
}

}  // namespace
}  // namespace plat
