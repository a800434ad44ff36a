/*
 * Drives the simulated driver from the client's side, through the IOKit and KextManager calls,
 * against small disk images made afresh for each test. Connection opens the service and starts
 * calls; Completion receives each outcome on another thread and wakes the waiting test. Results
 * are checked twice, by the returned codes and by reading the image file directly. The driver's
 * work thread is shared by the whole process, so tests that hold it must let it go again, which
 * the fixture's TearDown also does.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "dev/dev.h"
#include "iokit/iokit.h"
#include "kext/kext_manager.h"
#include "kext/tarvex_driver.h"
#include "simmac/system_info.h"
#include "testing/sample_machine.h"

namespace plat {
namespace {

using testing::Quote;
using testing::RunShell;

// 2048 sectors of 512 bytes are 1048576, and 4 << 20 is 4194304 bytes or 8192 sectors. Both must
// match the start and size given to sfdisk below.
constexpr uint64_t kPartOffset = 2048 * 512;
constexpr uint64_t kPartLength = 4 << 20;

// A machine of one small MBR disk (disk0s1 at sector 2048, 4 MiB) filled
// with a known pattern, and a read-only disk1.
class TarvexTest : public ::testing::Test {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("sfdisk");
        std::string out;
        // The 8 MiB image leaves 3 MiB behind the partition's end at 5 MiB, so the bytes past the
        // window really exist and can be compared. /sbin is added to PATH because sfdisk may be
        // installed there.
        ASSERT_EQ(
            RunShell("mkdir -p " + Quote(m_dir / "disks") + " && cd " + Quote(m_dir / "disks") +
                         " && truncate -s 8M disk0.img && truncate -s 1M disk1.img"
                         " && printf 'label: dos\\nstart=2048, size=8192, type=7\\n' |"
                         " PATH=$PATH:/sbin sfdisk -q disk0.img",
                     &out),
            0)
            << out;
        std::ofstream(m_dir / "disks/disk1.json") << R"({"writable": false})";
        WriteSystem(true);
        // Every 4 bytes of the partition hold their own offset in it.
        std::vector<uint32_t> words(kPartLength / 4);
        // A word read back names the place it came from: the one at partition offset 1000 holds
        // 1000.
        for (size_t i = 0; i < words.size(); ++i) {
            words[i] = uint32_t(i * 4);
        }
        // Opened for reading and writing, since an output stream alone would truncate the image
        // and lose its partition table.
        std::fstream f(m_dir / "disks/disk0.img", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(std::streamoff(kPartOffset));
        f.write(reinterpret_cast<const char*>(words.data()), std::streamsize(kPartLength));
    }

    // A test that stops at a failed ASSERT while the driver is held would otherwise leave the work
    // thread held for the tests after it.
    void TearDown() override { kext::ResumeTarvexTransfers(); }

    void WriteSystem(bool loaded) {
        std::ofstream(m_dir / "system.json")
            << R"({"os": {"version": "13.6.9"}, "sip": {"csr_active_config": 0},
                  "root_volume": "disk0s1", "kexts": {"loaded": [)"
            << (loaded ? "\"com.veridan-software.tarvex.kext\", \"com.example.other\"" : "")
            << "]}}";
    }

    // Reads through a stream of its own and at image offsets, so the check does not depend on the
    // driver. Callers add kPartOffset to reach the partition.
    std::vector<uint8_t> ImageBytes(uint64_t offset, size_t n) {
        std::vector<uint8_t> out(n);
        std::ifstream f(m_dir / "disks/disk0.img", std::ios::binary);
        f.seekg(std::streamoff(offset));
        f.read(reinterpret_cast<char*>(out.data()), std::streamsize(n));
        return out;
    }

    testing::TempDir m_dir;
    // Uses m_dir's path, so it must stay declared after m_dir.
    testing::ScopedEnv m_env{"SIMMAC_ROOT", m_dir.path()};
};

// Gives 0 when no such service exists. IOServiceGetMatchingService consumes the matching
// dictionary, so only the service itself is left for the caller to release.
io_service_t FindService() {
    return IOServiceGetMatchingService(kIOMainPortDefault,
                                       IOServiceMatching(kext::kTarvexServiceClass));
}

// The client's side of one transfer, as the engine's client does it: a
// completion that stores the outcome and wakes the caller.
struct Completion {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    // Starts as a value that is not success, so a completion that never came cannot pass for a
    // good one.
    IOReturn result = -1;
    uint64_t bytes = 0;
    int calls = 0;

    static void Callback(void* refcon, IOReturn result, void** args, uint32_t count) {
        auto* c = static_cast<Completion*>(refcon);
        std::lock_guard lock(c->mutex);
        c->result = result;
        // The argument slot carries the number itself and is not a pointer to it. Without
        // arguments, as after a synchronize, all bits are set, which differs from a transfer of 0
        // bytes.
        c->bytes = count ? uint64_t(uintptr_t(args[0])) : ~0ull;
        c->done = true;
        ++c->calls;
        // Notifies while holding the lock: the waiter may destroy this object as soon as it wakes,
        // and it cannot leave Wait before the lock is free.
        c->cv.notify_all();
    }

    bool Wait() {
        std::unique_lock lock(mutex);
        // The predicate also covers a completion that came before the wait began. After ten
        // seconds the wait gives up and returns false, so a lost completion does not hang the run.
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; });
    }
};

// Owns one connection to the service and one notification port. The constructor cannot assert, so
// a test checks ok() before using the handle.
class Connection {
public:
    Connection() {
        io_service_t service = FindService();
        if (service) {
            m_openResult = IOServiceOpen(service, 0, 0, &m_connect);
            IOObjectRelease(service);
        }
        // Created even when the service is missing, so the destructor can destroy it
        // unconditionally.
        m_port = IONotificationPortCreate(kIOMainPortDefault);
    }
    ~Connection() {
        if (m_connect) {
            IOServiceClose(m_connect);
        }
        IONotificationPortDestroy(m_port);
    }

    bool ok() const { return m_connect != 0 && m_openResult == kIOReturnSuccess; }
    io_connect_t handle() const { return m_connect; }

    IOReturn OpenMedia(const std::string& name, uint8_t writable) {
        // Zeroed first, and at most 63 bytes are copied, so the name always ends in a NUL.
        kext::TarvexOpenInput in = {};
        std::memcpy(in.name, name.c_str(), std::min<size_t>(name.size(), sizeof in.name - 1));
        in.writable = writable;
        return IOConnectCallStructMethod(m_connect, kext::kTarvexOpenMedia, &in, sizeof in, nullptr,
                                         nullptr);
    }

    // Starts a transfer; its outcome arrives in `c`.
    IOReturn Start(uint32_t selector, void* buf, uint64_t length, uint64_t offset, Completion* c) {
        // Success here only means that the call was accepted. The buffer and `c` must then live
        // until the completion has run.
        uint64_t ref[kOSAsyncRef64Count] = {};
        // The reference array tells IOKit which function to call and which pointer to hand it;
        // here that pointer is the Completion.
        ref[kIOAsyncCalloutFuncIndex] = uint64_t(uintptr_t(&Completion::Callback));
        ref[kIOAsyncCalloutRefconIndex] = uint64_t(uintptr_t(c));
        uint64_t in[3] = {uint64_t(uintptr_t(buf)), length, offset};
        return IOConnectCallAsyncScalarMethod(m_connect, selector,
                                              IONotificationPortGetMachPort(m_port), ref,
                                              kIOAsyncCalloutCount, in, 3, nullptr, nullptr);
    }

    // A whole transfer: the result of the call, or of the completion.
    IOReturn Transfer(uint32_t selector, void* buf, uint64_t length, uint64_t offset,
                      uint64_t* bytes) {
        Completion c;
        IOReturn r = Start(selector, buf, length, offset, &c);
        // A refused call gets no completion, so waiting for one would only time out. `bytes` is
        // left unchanged in that case.
        if (r != kIOReturnSuccess) {
            return r;
        }
        if (!c.Wait()) {
            return kIOReturnError;
        }
        *bytes = c.bytes;
        return c.result;
    }

    // The synchronize: the result of the call, or of the completion.
    IOReturn Synchronize(uint32_t scalars = 0) {
        Completion c;
        uint64_t ref[kOSAsyncRef64Count] = {};
        ref[kIOAsyncCalloutFuncIndex] = uint64_t(uintptr_t(&Completion::Callback));
        ref[kIOAsyncCalloutRefconIndex] = uint64_t(uintptr_t(&c));
        // Three zeros to pass when a test wants the scalar count refused, so `scalars` may be at
        // most 3.
        const uint64_t in[3] = {};
        const IOReturn r = IOConnectCallAsyncScalarMethod(
            m_connect, kext::kTarvexSynchronize, IONotificationPortGetMachPort(m_port), ref,
            kIOAsyncCalloutCount, scalars != 0 ? in : nullptr, scalars, nullptr, nullptr);
        if (r != kIOReturnSuccess) {
            return r;
        }
        // A timeout is reported as kIOReturnError, a code the driver itself does not return for a
        // synchronize.
        return c.Wait() ? c.result : kIOReturnError;
    }

    IONotificationPortRef port() const { return m_port; }

private:
    io_connect_t m_connect = 0;
    IOReturn m_openResult = kIOReturnError;
    IONotificationPortRef m_port = nullptr;
};

TEST_F(TarvexTest, LoadedKextAnswer) {
    const void* ids[] = {CFStringMakeConstant(kext::kTarvexBundleId)};
    CFArrayRef one = CFArrayCreate(nullptr, ids, 1, &kCFTypeArrayCallBacks);
    const void* keys[] = {CFSTR("CFBundleIdentifier")};
    CFArrayRef key = CFArrayCreate(nullptr, keys, 1, &kCFTypeArrayCallBacks);

    // The second argument limits which properties are returned, so the entry checked below holds
    // the identifier and nothing else.
    CFDictionaryRef answer = KextManagerCopyLoadedKextInfo(one, key);
    ASSERT_TRUE(answer);
    EXPECT_EQ(CFDictionaryGetCount(answer), 1) << "exactly one entry: loaded";
    auto info = static_cast<CFDictionaryRef>(
        CFDictionaryGetValue(answer, CFStringMakeConstant(kext::kTarvexBundleId)));
    ASSERT_TRUE(info);
    EXPECT_EQ(CFDictionaryGetCount(info), 1);
    EXPECT_TRUE(CFEqual(CFDictionaryGetValue(info, CFSTR("CFBundleIdentifier")),
                        CFStringMakeConstant(kext::kTarvexBundleId)));
    CFRelease(answer);

    answer = KextManagerCopyLoadedKextInfo(nullptr, nullptr);
    // Null for the identifiers asks for everything loaded, which is the two that WriteSystem
    // lists.
    EXPECT_EQ(CFDictionaryGetCount(answer), 2) << "all loaded ones";
    CFRelease(answer);
    io_service_t service = FindService();
    EXPECT_NE(service, 0u);
    IOObjectRelease(service);

    // Unloaded: no entry, no service.
    std::string error;
    // Changes the list of loaded extensions while the test runs; both the query and the service
    // lookup have to follow it.
    ASSERT_TRUE(simmac::SetKextLoaded(kext::kTarvexBundleId, false, &error)) << error;
    answer = KextManagerCopyLoadedKextInfo(one, key);
    ASSERT_TRUE(answer);
    EXPECT_EQ(CFDictionaryGetCount(answer), 0);
    CFRelease(answer);
    EXPECT_EQ(FindService(), 0u);

    // A broken state file gives no answer at all.
    std::ofstream(m_dir / "run/kexts.json") << "{";
    // Null means that the state could not be read, while the empty dictionary above means that the
    // extension is not loaded.
    EXPECT_EQ(KextManagerCopyLoadedKextInfo(one, key), nullptr);
    CFRelease(one);
    CFRelease(key);
}

TEST_F(TarvexTest, OpenMediaRefusals) {
    io_service_t service = FindService();
    ASSERT_NE(service, 0u);
    io_connect_t c = 0;
    // Type 1 is refused because the driver's factory accepts type 0 only.
    EXPECT_EQ(IOServiceOpen(service, 0, 1, &c), kIOReturnBadArgument);
    IOObjectRelease(service);

    Connection conn;
    ASSERT_TRUE(conn.ok());
    uint8_t in[kext::kTarvexOpenInputSize];
    std::memset(in, 'x', sizeof in);  // a name without its NUL
    EXPECT_EQ(IOConnectCallStructMethod(conn.handle(), 0, in, sizeof in, nullptr, nullptr),
              kIOReturnBadArgument);
    // One byte short of the 65 that the selector takes; the size is checked before the content is
    // looked at.
    EXPECT_EQ(IOConnectCallStructMethod(conn.handle(), 0, in, 64, nullptr, nullptr),
              kIOReturnBadArgument);
    // The selector is checked before the input, so the bad name does not matter here.
    EXPECT_EQ(IOConnectCallStructMethod(conn.handle(), 7, in, sizeof in, nullptr, nullptr),
              kIOReturnUnsupported);
    // The flag must be exactly 0 or 1.
    EXPECT_EQ(conn.OpenMedia("disk0", 2), kIOReturnBadArgument);
    EXPECT_EQ(conn.OpenMedia("disk9", 0), kIOReturnNotFound);
    // The disk has a single partition, so slice 2 does not exist.
    EXPECT_EQ(conn.OpenMedia("disk0s2", 0), kIOReturnNotFound);
    // The raw name of a disk that does exist is still reported as not found.
    EXPECT_EQ(conn.OpenMedia("rdisk0", 0), kIOReturnNotFound);
    EXPECT_EQ(conn.OpenMedia("/dev/disk0", 0), kIOReturnNotFound);
    // disk1.json marks the disk read-only, so the open fails now and not at the first write.
    EXPECT_EQ(conn.OpenMedia("disk1", 1), kIOReturnNotWritable);

    char buf[512];
    Completion done;
    EXPECT_EQ(conn.Start(kext::kTarvexRead, buf, 512, 0, &done), kIOReturnNotOpen);
    // Works after all the refusals above, which shows that a failed open leaves no medium behind.
    ASSERT_EQ(conn.OpenMedia("disk1", 0), kIOReturnSuccess);
    // A connection keeps its first medium, so asking for another disk is refused as well.
    EXPECT_EQ(conn.OpenMedia("disk0", 0), kIOReturnStillOpen);
    uint64_t bytes = 0;
    // Refused by the call itself; the work thread never sees the write.
    EXPECT_EQ(conn.Transfer(kext::kTarvexWrite, buf, 512, 0, &bytes), kIOReturnNotWritable);
    EXPECT_EQ(conn.Transfer(kext::kTarvexRead, buf, 512, 0, &bytes), kIOReturnSuccess);
    EXPECT_EQ(bytes, 512u);
    EXPECT_EQ(conn.Transfer(4, buf, 512, 0, &bytes), kIOReturnUnsupported);
    // Transfer passes three scalars, and a synchronize accepts none.
    EXPECT_EQ(conn.Transfer(kext::kTarvexSynchronize, buf, 512, 0, &bytes), kIOReturnBadArgument);

    // Bad descriptors of the client: stale and closed handles.
    EXPECT_EQ(IOConnectCallStructMethod(0x7FFFFFF0, 0, in, sizeof in, nullptr, nullptr),
              kIOReturnBadArgument);
}

TEST_F(TarvexTest, ReadsAndWritesLandInTheImage) {
    // The driver writes where a device open for writing is refused.
    std::ofstream(m_dir / "disks/disk0.json") << R"({"device_write_refused": true})";
    Connection conn;
    ASSERT_TRUE(conn.ok());
    ASSERT_EQ(conn.OpenMedia("disk0s1", 1), kIOReturnSuccess);

    // Neither the length of 3000 nor the offset of 1000 is a multiple of 512, so this also shows
    // that the driver needs no sector alignment.
    std::vector<uint8_t> buf(3000);
    uint64_t bytes = 0;
    ASSERT_EQ(conn.Transfer(kext::kTarvexRead, buf.data(), buf.size(), 1000, &bytes),
              kIOReturnSuccess);
    EXPECT_EQ(bytes, buf.size());
    EXPECT_EQ(buf, ImageBytes(kPartOffset + 1000, buf.size()));
    uint32_t word;
    std::memcpy(&word, buf.data(), 4);
    EXPECT_EQ(word, 1000u) << "offsets count from the partition's start";

    // The fixed seed makes every run use the same sizes, contents and places.
    std::mt19937 rng(5);
    for (int i = 0; i < 20; ++i) {
        std::vector<uint8_t> data(1 + rng() % 70000);
        for (auto& b : data) {
            b = uint8_t(rng());
        }
        // The data is at most 70000 bytes, far below the partition's 4194304, so the subtraction
        // cannot wrap and the write ends inside the window.
        uint64_t at = rng() % (kPartLength - data.size());
        ASSERT_EQ(conn.Transfer(kext::kTarvexWrite, data.data(), data.size(), at, &bytes),
                  kIOReturnSuccess);
        EXPECT_EQ(bytes, data.size());
        EXPECT_EQ(ImageBytes(kPartOffset + at, data.size()), data) << at;
    }
    // The window's ends: the last byte may be moved, nothing past it.
    uint8_t last = 0xA5;
    EXPECT_EQ(conn.Transfer(kext::kTarvexWrite, &last, 1, kPartLength - 1, &bytes),
              kIOReturnSuccess);
    EXPECT_EQ(ImageBytes(kPartOffset + kPartLength - 1, 1)[0], 0xA5);
    // Taken before the refused calls, to prove afterwards that nothing was written past the
    // partition.
    std::vector<uint8_t> after = ImageBytes(kPartOffset + kPartLength, 16);
    // One byte remains at this offset, so a length of 2 is refused whole and not cut down to fit.
    EXPECT_EQ(conn.Transfer(kext::kTarvexWrite, buf.data(), 2, kPartLength - 1, &bytes),
              kIOReturnBadArgument);
    // The offset equals the window's length, which is allowed by itself, but leaves 0 bytes, so a
    // length of 1 is too much.
    EXPECT_EQ(conn.Transfer(kext::kTarvexRead, buf.data(), 1, kPartLength, &bytes),
              kIOReturnBadArgument);
    EXPECT_EQ(ImageBytes(kPartOffset + kPartLength, 16), after);
    // With length 0 a null buffer is accepted: the copy loop does not run and the completion
    // reports 0 bytes.
    EXPECT_EQ(conn.Transfer(kext::kTarvexRead, nullptr, 0, 0, &bytes), kIOReturnSuccess);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(conn.Transfer(kext::kTarvexRead, nullptr, 16, 0, &bytes), kIOReturnBadArgument);
}

// The driver's writes reach the simulated drive as a device's do, and its
// synchronize empties the drive's cache: each counts where the power cut
// and the write trace count theirs.
TEST_F(TarvexTest, WritesAndTheSynchronizeReachTheDrive) {
    // Writing through the driver must work although the disk's settings refuse a device open for
    // writing.
    std::ofstream(m_dir / "disks/disk0.json") << R"({"device_write_refused": true})";
    Connection conn;
    ASSERT_TRUE(conn.ok());
    EXPECT_EQ(conn.Synchronize(), kIOReturnNotOpen) << "no medium yet";
    ASSERT_EQ(conn.OpenMedia("disk0s1", 1), kIOReturnSuccess);
    // The checks use differences from these starting values, so whatever was counted earlier does
    // not matter.
    const uint64_t writes = DeviceWriteCount();
    const uint64_t flushes = DeviceFlushCount();
    std::vector<uint8_t> data(4096, 0x3C);
    uint64_t bytes = 0;
    ASSERT_EQ(conn.Transfer(kext::kTarvexWrite, data.data(), data.size(), 8192, &bytes),
              kIOReturnSuccess);
    EXPECT_EQ(ImageBytes(kPartOffset + 8192, data.size()), data);
    EXPECT_EQ(DeviceWriteCount() - writes, 1u);
    EXPECT_EQ(conn.Synchronize(), kIOReturnSuccess);
    EXPECT_EQ(DeviceFlushCount() - flushes, 1u);
    EXPECT_EQ(conn.Synchronize(3), kIOReturnBadArgument) << "the synchronize takes no scalars";
    // The refused synchronize was never posted, so the count stays at 1.
    EXPECT_EQ(DeviceFlushCount() - flushes, 1u);
}

TEST_F(TarvexTest, ThreadsSecondOutstandingCallIsBusy) {
    Connection conn, other;
    ASSERT_TRUE(conn.ok() && other.ok());
    ASSERT_EQ(conn.OpenMedia("disk0", 1), kIOReturnSuccess);
    ASSERT_EQ(other.OpenMedia("disk0", 0), kIOReturnSuccess);

    // Held before the first call; otherwise that read could finish before the next call is made,
    // which would then be accepted.
    kext::HoldTarvexTransfers();
    std::vector<uint8_t> a(512), b(512), c(512);
    Completion first, second, third;
    ASSERT_EQ(conn.Start(kext::kTarvexRead, a.data(), 512, kPartOffset, &first), kIOReturnSuccess);
    EXPECT_EQ(conn.Start(kext::kTarvexRead, b.data(), 512, 0, &second), kIOReturnBusy);
    EXPECT_EQ(conn.Start(kext::kTarvexWrite, b.data(), 512, 0, &second), kIOReturnBusy);
    // Another handle is not held up by this one's call.
    EXPECT_EQ(other.Start(kext::kTarvexRead, c.data(), 512, kPartOffset + 512, &third),
              kIOReturnSuccess);
    // Has to come before the waits, because neither read can run while the thread is held.
    kext::ResumeTarvexTransfers();
    ASSERT_TRUE(first.Wait());
    ASSERT_TRUE(third.Wait());
    EXPECT_EQ(first.result, kIOReturnSuccess);
    EXPECT_EQ(first.bytes, 512u);
    EXPECT_EQ(a, ImageBytes(kPartOffset, 512));
    EXPECT_EQ(c, ImageBytes(kPartOffset + 512, 512));
    EXPECT_EQ(second.calls, 0) << "a refused call never completes";
    // Free again once the completion has come.
    uint64_t bytes = 0;
    // The driver clears its busy flag before it calls the completion, so a call made right after
    // the wait is not refused.
    EXPECT_EQ(conn.Transfer(kext::kTarvexRead, b.data(), 512, 0, &bytes), kIOReturnSuccess);
}

TEST_F(TarvexTest, ThreadsRaceOnOneHandle) {
    Connection conn;
    ASSERT_TRUE(conn.ok());
    ASSERT_EQ(conn.OpenMedia("disk0s1", 0), kIOReturnSuccess);
    std::atomic<int> done{0}, busy{0}, wrong{0};
    // Each pass ends in a full read or in a busy refusal, and a refused read is not tried again.
    // Two threads with 200 passes therefore give exactly 400 outcomes.
    auto worker = [&] {
        std::vector<uint8_t> buf(4096);
        for (int i = 0; i < 200; ++i) {
            uint64_t bytes = 0;
            IOReturn r = conn.Transfer(kext::kTarvexRead, buf.data(), buf.size(), 4096, &bytes);
            if (r == kIOReturnSuccess && bytes == buf.size()) {
                ++done;
            } else if (r == kIOReturnBusy) {
                ++busy;
            } else {
                ++wrong;
            }
        }
    };
    std::thread t1(worker), t2(worker);
    t1.join();
    t2.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(done + busy, 400);
    // Without this the test would also pass if every call were refused as busy.
    EXPECT_GT(done.load(), 0);
}

TEST_F(TarvexTest, ThreadsClosedPortsAndHandlesGetNothing) {
    Connection conn;
    ASSERT_TRUE(conn.ok());
    ASSERT_EQ(conn.OpenMedia("disk0", 0), kIOReturnSuccess);
    // Keeps the read outstanding until its port has been destroyed.
    kext::HoldTarvexTransfers();
    std::vector<uint8_t> buf(512);
    Completion lost;
    // Through a port of its own, destroyed before the transfer runs.
    IONotificationPortRef port = IONotificationPortCreate(kIOMainPortDefault);
    // The number is kept on purpose, to be used again once the port behind it is gone.
    mach_port_t number = IONotificationPortGetMachPort(port);
    uint64_t ref[kOSAsyncRef64Count] = {};
    ref[kIOAsyncCalloutFuncIndex] = uint64_t(uintptr_t(&Completion::Callback));
    ref[kIOAsyncCalloutRefconIndex] = uint64_t(uintptr_t(&lost));
    uint64_t in[3] = {uint64_t(uintptr_t(buf.data())), 512, 0};
    ASSERT_EQ(IOConnectCallAsyncScalarMethod(conn.handle(), kext::kTarvexRead, number, ref, 3, in,
                                             3, nullptr, nullptr),
              kIOReturnSuccess);
    IONotificationPortDestroy(port);
    // The first read is still outstanding, so the driver would answer busy. A bad argument shows
    // that the port is checked before the call gets that far.
    EXPECT_EQ(IOConnectCallAsyncScalarMethod(conn.handle(), kext::kTarvexRead, number, ref, 3, in,
                                             3, nullptr, nullptr),
              kIOReturnBadArgument)
        << "a destroyed wake port";
    ref[kIOAsyncCalloutFuncIndex] = 0;
    EXPECT_EQ(IOConnectCallAsyncScalarMethod(conn.handle(), kext::kTarvexRead,
                                             IONotificationPortGetMachPort(conn.port()), ref, 3, in,
                                             3, nullptr, nullptr),
              kIOReturnBadArgument)
        << "no completion function";
    // Lets the first read run, for which `buf` and `lost` must still exist.
    kext::ResumeTarvexTransfers();

    // The work thread runs in order: once a later call completes, the lost
    // one has run too, and its port heard nothing.
    Connection later;
    ASSERT_EQ(later.OpenMedia("disk0", 0), kIOReturnSuccess);
    uint64_t bytes = 0;
    EXPECT_EQ(later.Transfer(kext::kTarvexRead, buf.data(), 512, 0, &bytes), kIOReturnSuccess);
    // The read itself went ahead, but its completion was dropped together with the port.
    EXPECT_EQ(lost.calls, 0);

    // A closed connection's handle is gone.
    io_connect_t h = later.handle();
    {
        Connection gone;
        // The handle's number outlives the connection, which is closed at the end of this block.
        h = gone.handle();
    }
    EXPECT_EQ(IOConnectCallStructMethod(h, 0, nullptr, 0, nullptr, nullptr), kIOReturnBadArgument);
    // Closing is not repeatable: the handle was already closed by the destructor.
    EXPECT_EQ(IOServiceClose(h), kIOReturnBadArgument);
}

}  // namespace
}  // namespace plat
