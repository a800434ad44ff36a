#include "rwmgm/tarvex.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "dev/dev.h"
#include "kext/tarvex_driver.h"
#include "simmac/system_info.h"
#include "testing/tiny_mac.h"

namespace {

using plat::IOReturn;
using tinymac::PatternByte;

constexpr uint64_t kDiskBytes = 4 << 20;

class TarvexTest : public ::testing::Test {
protected:
    void SetUp() override { m_mac.AddDisk(0, kDiskBytes); }
    void TearDown() override {
        plat::kext::ResumeTarvexTransfers();
        WaitForCompletions();
        tarvex::set_completion_time_limit(std::chrono::seconds(120));
    }

    // Late completions arrive on the driver's thread.
    static void WaitForCompletions() {
        for (int i = 0; i < 10000 && tarvex::pending_completions() != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(tarvex::pending_completions(), 0u);
    }

    tinymac::TinyMac m_mac;
};

IOReturn Errno() {
    return IOReturn(errno);
}

TEST_F(TarvexTest, ReadsAndWritesTheMedium) {
    ASSERT_TRUE(tarvex_kext_available());
    int fd = tarvex_open("disk0", 1);
    ASSERT_GE(fd, 0) << std::hex << Errno();

    std::vector<uint8_t> buf(8192);
    ASSERT_EQ(tarvex_read(fd, buf.data(), buf.size(), 65536), ssize_t(buf.size()));
    EXPECT_EQ(buf, m_mac.ImageBytes(0, 65536, buf.size()));

    std::vector<uint8_t> data(4096, 0x5A);
    ASSERT_EQ(tarvex_write(fd, data.data(), data.size(), 1 << 20), ssize_t(data.size()));
    EXPECT_EQ(m_mac.ImageBytes(0, 1 << 20, data.size()), data);
    // The bytes around it are untouched.
    EXPECT_EQ(m_mac.ImageBytes(0, (1 << 20) - 1, 1)[0], PatternByte(0, (1 << 20) - 1));
    EXPECT_EQ(m_mac.ImageBytes(0, (1 << 20) + 4096, 1)[0], PatternByte(0, (1 << 20) + 4096));
    EXPECT_EQ(tarvex_close(fd), 0);
}

TEST_F(TarvexTest, FailuresCarryTheIOKitCode) {
    std::vector<uint8_t> buf(512);
    struct Case {
        const char* what;
        int fd;
    };
    for (const Case& c : {Case{"negative", -1}, Case{"beyond the table", 1000}}) {
        errno = 0;
        EXPECT_EQ(tarvex_read(c.fd, buf.data(), buf.size(), 0), -1) << c.what;
        EXPECT_EQ(Errno(), plat::kIOReturnBadArgument) << c.what;
    }

    int fd = tarvex_open("disk0", 0);
    ASSERT_GE(fd, 0);
    // A read-only open refuses writes; the driver refuses a range past the end.
    EXPECT_EQ(tarvex_write(fd, buf.data(), buf.size(), 0), -1);
    EXPECT_EQ(Errno(), plat::kIOReturnNotWritable);
    EXPECT_EQ(tarvex_read(fd, buf.data(), buf.size(), kDiskBytes), -1);
    EXPECT_EQ(Errno(), plat::kIOReturnBadArgument);
    // The descriptor still works after those.
    EXPECT_EQ(tarvex_read(fd, buf.data(), buf.size(), 0), 512);
    tarvex_close(fd);
    // A closed descriptor is a free entry.
    EXPECT_EQ(tarvex_read(fd, buf.data(), buf.size(), 0), -1);
    EXPECT_EQ(Errno(), plat::kIOReturnBadArgument);

    EXPECT_EQ(tarvex_open("disk7", 0), -1);
    EXPECT_EQ(Errno(), plat::kIOReturnNotFound);
    EXPECT_EQ(tarvex_open(nullptr, 0), -1);
    EXPECT_EQ(Errno(), plat::kIOReturnBadArgument);
}

TEST_F(TarvexTest, TheSynchronizeReachesTheDrive) {
    int fd = tarvex_open("disk0", 1);
    ASSERT_GE(fd, 0) << std::hex << Errno();
    std::vector<uint8_t> data(512, 0x6B);
    ASSERT_EQ(tarvex_write(fd, data.data(), data.size(), 4096), 512);
    const uint64_t flushes = plat::DeviceFlushCount();
    EXPECT_EQ(tarvex_synchronize(fd), 0) << std::hex << Errno();
    EXPECT_EQ(plat::DeviceFlushCount() - flushes, 1u);
    tarvex_close(fd);
    EXPECT_EQ(tarvex_synchronize(fd), -1) << "a closed descriptor";
    EXPECT_EQ(Errno(), plat::kIOReturnBadArgument);
}

TEST_F(TarvexTest, DescriptorsAreReusedAndCloseIsHarmless) {
    int a = tarvex_open("disk0", 0);
    int b = tarvex_open("disk0", 0);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_NE(a, b);
    EXPECT_EQ(tarvex_close(a), 0);
    // Twice, and a descriptor never opened: nothing changes.
    EXPECT_EQ(tarvex_close(a), 0);
    EXPECT_EQ(tarvex_close(12345), 0);
    EXPECT_EQ(tarvex_close(-3), 0);
    std::vector<uint8_t> buf(512);
    EXPECT_EQ(tarvex_read(b, buf.data(), buf.size(), 0), 512);

    int c = tarvex_open("disk0", 0);
    EXPECT_EQ(c, a);
    tarvex_close(b);
    tarvex_close(c);
}

TEST_F(TarvexTest, UnloadedExtensionIsNotAvailable) {
    m_mac.WriteSystem(false);
    EXPECT_FALSE(tarvex_kext_available());
    errno = 0;
    EXPECT_EQ(tarvex_open("disk0", 0), -1);
    EXPECT_EQ(Errno(), plat::kIOReturnUnsupported);

    m_mac.WriteSystem(true);
    EXPECT_TRUE(tarvex_kext_available());
}

TEST_F(TarvexTest, SecondTransferOnOneDescriptorIsBusyThreads) {
    int fd = tarvex_open("disk0", 0);
    ASSERT_GE(fd, 0);
    plat::kext::HoldTarvexTransfers();

    std::vector<uint8_t> first(4096);
    ssize_t firstResult = 0;
    std::thread t([&] { firstResult = tarvex_read(fd, first.data(), first.size(), 8192); });
    // The first transfer is outstanding once its completion is registered.
    for (int i = 0; i < 10000 && tarvex::pending_completions() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(tarvex::pending_completions(), 1u);

    std::vector<uint8_t> second(512);
    errno = 0;
    EXPECT_EQ(tarvex_read(fd, second.data(), second.size(), 0), -1);
    EXPECT_EQ(Errno(), plat::kIOReturnBusy);

    plat::kext::ResumeTarvexTransfers();
    t.join();
    EXPECT_EQ(firstResult, 4096);
    EXPECT_EQ(first, m_mac.ImageBytes(0, 8192, first.size()));
    // Free again once the first one ended.
    EXPECT_EQ(tarvex_read(fd, second.data(), second.size(), 0), 512);
    tarvex_close(fd);
}

TEST_F(TarvexTest, CompletionWaitHasATimeLimitThreads) {
    int fd = tarvex_open("disk0", 0);
    ASSERT_GE(fd, 0);
    tarvex::set_completion_time_limit(std::chrono::milliseconds(20));
    plat::kext::HoldTarvexTransfers();

    std::vector<uint8_t> buf(4096, 0xEE);
    errno = 0;
    EXPECT_EQ(tarvex_read(fd, buf.data(), buf.size(), 0), -1);
    EXPECT_EQ(Errno(), tarvex::kIOReturnTimeout);

    // The late completion lands in the client's own buffer, not the caller's.
    plat::kext::ResumeTarvexTransfers();
    WaitForCompletions();
    EXPECT_EQ(buf, std::vector<uint8_t>(4096, 0xEE));

    tarvex::set_completion_time_limit(std::chrono::seconds(120));
    EXPECT_EQ(tarvex_read(fd, buf.data(), buf.size(), 0), 4096);
    EXPECT_EQ(buf, m_mac.ImageBytes(0, 0, buf.size()));
    tarvex_close(fd);
}

TEST_F(TarvexTest, CloseDuringATransferEndsTheConnectionAfterItThreads) {
    int fd = tarvex_open("disk0", 0);
    ASSERT_GE(fd, 0);
    plat::kext::HoldTarvexTransfers();
    std::vector<uint8_t> buf(512);
    ssize_t result = 0;
    std::thread t([&] { result = tarvex_read(fd, buf.data(), buf.size(), 512); });
    for (int i = 0; i < 10000 && tarvex::pending_completions() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(tarvex_close(fd), 0);
    plat::kext::ResumeTarvexTransfers();
    t.join();
    EXPECT_EQ(result, 512);
    EXPECT_EQ(buf, m_mac.ImageBytes(0, 512, 512));
    // Gone once the transfer ended.
    EXPECT_EQ(tarvex_read(fd, buf.data(), buf.size(), 0), -1);
    EXPECT_EQ(Errno(), plat::kIOReturnBadArgument);
}

}  // namespace
