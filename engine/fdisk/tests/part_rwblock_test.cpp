// A partition opened as a block device: a window that keeps to its range.
#include <gtest/gtest.h>

#include "fdisk/fdisk_tree.h"
#include "test_support.h"

namespace fdisk_test {
namespace {

// The window covers disk bytes 8192 to 24575, with disk left over on both sides, so a transfer
// that strays either way would still hit real bytes and show up in a comparison.
constexpr uint64_t kDisk = 64 * 1024;
constexpr uint64_t kStart = 8 * 1024;
constexpr uint64_t kLength = 16 * 1024;

// Counts what reaches the disk.
class CountingDevice : public MemDevice {
public:
    // The uniform 0x5A fill lets a test tell an untouched byte from a written one.
    CountingDevice() : MemDevice(std::vector<uint8_t>(kDisk, 0x5A)) {}
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                          uint32_t flags) override {
        ++reads;
        lastFlags = flags;
        // The counter and flags are recorded before this check, so a verify is still counted
        // although the base class never sees the null buffer.
        if (buffer == nullptr) {
            return api::kOk;  // a verify moves nothing
        }
        return MemDevice::ReadBytes(offset, buffer, length, flags);
    }
    api::Result IoControl(size_t code, const void* in, size_t inLength, void* out, size_t outLength,
                          size_t* returned) override {
        lastControl = code;
        if (code == api::RWIOCTL_IS_CACHED && out != nullptr && outLength >= 1) {
            *static_cast<uint8_t*>(out) = 0;
            return api::kOk;
        }
        return MemDevice::IoControl(code, in, inLength, out, outLength, returned);
    }
    int reads = 0;
    uint32_t lastFlags = 0;
    size_t lastControl = 0;
};

// The window borrows m_disk, a fixture member, which outlives it because TearDown destroys the
// window before the members go.
class PartWindow : public LibraryFixture {
protected:
    void SetUp() override {
        LibraryFixture::SetUp();
        ASSERT_EQ(CreatePartRWBlock(&m_disk, m_mm, m_log, kStart, kLength, false, &m_window), 0u);
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when an ASSERT in SetUp has failed, so the window may
        // still be null here.
        if (m_window != nullptr) {
            m_window->Destroy();
        }
        LibraryFixture::TearDown();
    }
    CountingDevice m_disk;
    api::IDeviceRWBlock* m_window = nullptr;
};

TEST_F(PartWindow, OffsetsAreRelativeToTheWindow) {
    EXPECT_EQ(m_window->GetNumberOfBytes(), kLength);
    EXPECT_EQ(m_window->GetSectorSize(), 512u);
    std::vector<uint8_t> pattern(1024);
    for (size_t i = 0; i < pattern.size(); ++i) {
        // Neighbouring bytes differ, so data that lands a few bytes off does not compare equal.
        pattern[i] = uint8_t(i * 7 + 1);
    }
    // The offset is 16384 - 1024 = 15360, which is disk byte 8192 + 15360 = 23552. The transfer
    // ends exactly at the window's end and must still be accepted.
    const uint64_t at = kLength - pattern.size();  // the last KiB of the window
    ASSERT_EQ(m_window->WriteBytes(at, pattern.data(), pattern.size(), 0), 0u);
    // Looking at the raw disk catches a wrong base offset, which a write and read through the same
    // window would both share and so hide.
    EXPECT_EQ(std::memcmp(m_disk.bytes.data() + kStart + at, pattern.data(), pattern.size()), 0);
    std::vector<uint8_t> back(pattern.size());
    ASSERT_EQ(m_window->ReadBytes(at, back.data(), back.size(), 0), 0u);
    EXPECT_EQ(back, pattern);
    // Nothing outside the window changed.
    for (uint64_t i = 0; i < kDisk; ++i) {
        if (i < kStart + at || i >= kStart + at + pattern.size()) {
            ASSERT_EQ(m_disk.bytes[i], 0x5A) << "byte " << i;
        }
    }
}

TEST_F(PartWindow, TransfersOutsideTheWindowAreRefused) {
    struct Case {
        const char* what;
        uint64_t offset;
        size_t length;
    };
    // The second case ends at 15872 + 1024 = 16896, past the window but well inside the disk, so
    // the disk's own limit would not stop it. In the last case offset plus length wraps to 411,
    // which a plain sum compared with 16384 would accept.
    const Case cases[] = {
        {"one byte past the end", kLength, 1},
        {"running over the end", kLength - 512, 1024},
        {"far beyond", kDisk, 512},
        {"offset that wraps", UINT64_MAX - 100, 512},
    };
    const std::vector<uint8_t> before = m_disk.bytes;
    std::vector<uint8_t> data(1024, 0xC3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(m_window->WriteBytes(c.offset, data.data(), c.length, 0), api::kErrWrite);
        EXPECT_EQ(m_window->ReadBytes(c.offset, data.data(), c.length, 0), api::kErrRead);
    }
    EXPECT_EQ(m_disk.bytes, before);
    // Zero counts show that the refusal happens in the window, before any request reaches the
    // disk.
    EXPECT_EQ(m_disk.writes, 0);
    EXPECT_EQ(m_disk.reads, 0);
}

TEST_F(PartWindow, ReadOnlyWindowRefusesWritesAndControlTogglesIt) {
    std::vector<uint8_t> data(512, 0xEE);
    const uint8_t on = 1;
    const uint8_t twoBytes[2] = {0, 0};
    ASSERT_EQ(m_window->IoControl(api::RWIOCTL_SET_RW_MODE, &on, 1, nullptr, 0, nullptr), 0u);
    EXPECT_TRUE(m_window->IsReadOnly());
    EXPECT_EQ(m_window->WriteBytes(0, data.data(), data.size(), 0), api::kErrReadOnly);
    // Zeroing carries no buffer but still changes the disk, so the read-only flag has to cover it
    // too.
    EXPECT_EQ(m_window->WriteBytes(0, nullptr, data.size(), api::kRwZero), api::kErrReadOnly);
    EXPECT_EQ(m_disk.writes, 0);
    // Any other input size leaves the flag as it was.
    EXPECT_EQ(m_window->IoControl(api::RWIOCTL_SET_RW_MODE, twoBytes, 2, nullptr, 0, nullptr),
              api::kErrInvalid);
    EXPECT_TRUE(m_window->IsReadOnly());
    std::vector<uint8_t> back(512);
    EXPECT_EQ(m_window->ReadBytes(0, back.data(), back.size(), 0), 0u);

    const uint8_t off = 0;
    ASSERT_EQ(m_window->IoControl(api::RWIOCTL_SET_RW_MODE, &off, 1, nullptr, 0, nullptr), 0u);
    EXPECT_EQ(m_window->WriteBytes(0, data.data(), data.size(), 0), 0u);
    EXPECT_EQ(m_disk.bytes[kStart], 0xEE);
}

TEST_F(PartWindow, ControlsAndEmptyTransfers) {
    // Starting from 0xFF means the 0 expected further down must have come from the disk's answer.
    uint8_t byte = 0xFF;
    EXPECT_EQ(m_window->ReadBytes(0, &byte, 0, 0), 0u);
    EXPECT_EQ(m_disk.reads, 0);
    // Flags travel with the request: a verify of the whole window.
    EXPECT_EQ(m_window->ReadBytes(0, nullptr, kLength, api::kRwVerify), api::kOk);
    EXPECT_EQ(m_disk.lastFlags, api::kRwVerify);

    api::DISK_INFORMATION info{};
    size_t returned = 0;
    EXPECT_EQ(
        m_window->IoControl(api::RWIOCTL_GET_DISK_INFO, nullptr, 0, &info, sizeof info, &returned),
        api::kErrNotSupported);
    EXPECT_EQ(m_window->IoControl(api::RWIOCTL_IS_CACHED, nullptr, 0, &byte, 1, &returned), 0u);
    // The code recorded by the disk proves that the window passed this request on instead of
    // answering it itself.
    EXPECT_EQ(m_disk.lastControl, size_t(api::RWIOCTL_IS_CACHED));
    EXPECT_EQ(byte, 0);
    uint64_t offset = 0;
    uint64_t length = kLength;
    EXPECT_EQ(m_window->DiscardRange(offset, length), 0u);
}

// Built on LibraryFixture directly, so no window exists beforehand and the test destroys the one
// it opens.
TEST_F(LibraryFixture, PartWindowArgumentsAreChecked) {
    CountingDevice disk;
    api::IDeviceRWBlock* window = nullptr;
    EXPECT_EQ(CreatePartRWBlock(nullptr, m_mm, m_log, 0, 512, false, &window), api::kErrInvalid);
    EXPECT_EQ(CreatePartRWBlock(&disk, nullptr, m_log, 0, 512, false, &window), api::kErrInvalid);
    EXPECT_EQ(CreatePartRWBlock(&disk, m_mm, m_log, 0, 512, false, nullptr), api::kErrInvalid);
    // A window must lie on its device.
    EXPECT_EQ(CreatePartRWBlock(&disk, m_mm, m_log, kDisk - 512, 1024, false, &window),
              api::kErrInvalid);
    // Start plus length wraps to 1 here, so a check on the bare sum would let it through.
    EXPECT_EQ(CreatePartRWBlock(&disk, m_mm, m_log, UINT64_MAX, 2, false, &window),
              api::kErrInvalid);
    EXPECT_EQ(window, nullptr);
    // A window of exactly the whole disk is the largest one allowed, and the true argument makes
    // it read-only from the start.
    ASSERT_EQ(CreatePartRWBlock(&disk, m_mm, m_log, 0, kDisk, true, &window), 0u);
    EXPECT_TRUE(window->IsReadOnly());
    window->Destroy();
}

}  // namespace
}  // namespace fdisk_test
