// The Linux swap area driver: recognition of both header versions, the
// mounted volume's information and control codes, resizing, formatting and
// checking. Real areas come from util-linux (mkswap) and are checked with
// swaplabel, blkid and file; devices that fail after the k-th write show that
// an interrupted rewrite leaves either the old area or the new one.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "testing/tools.h"
#include "vozd/src/facade/fs_types.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/unixfs/lswap.h"

namespace {

using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;
using plat::testing::WriteFile;
using VOZD::CLSwapFileSystem;
using VOZD::Result;

// The raw offsets in these tests assume 4096 bytes here: the ten signature bytes at 4086 end
// exactly at the page's end, and page n starts at byte n * 4096.
constexpr uint32_t kPage = VOZD::kLSwapPageSize;
// Being 64 bits wide, it makes 3 * 1024 * kMiB a 64-bit product; 3221225472 would not fit in an
// int.
constexpr uint64_t kMiB = 1024 * 1024;

// A block device over a byte vector. It may claim to be larger than its
// bytes (reads there give zeros, writes there are dropped), counts what it
// is asked, and refuses every write after the first `writesAllowed`.
class TestDevice final : public api::IDeviceRWBlock {
public:
    // `held` bytes are kept; a larger `size` is claimed beyond them.
    explicit TestDevice(uint64_t size, uint32_t sectorSize = 512, uint64_t held = ~uint64_t{0})
        : bytes(std::min(size, held)), size(size), sector(sectorSize) {}

    bool IsReadOnly() const override { return false; }
    uint32_t GetSectorSize() const override { return sector; }
    uint64_t GetNumberOfBytes() const override { return size; }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override {
        return api::kErrNotSupported;
    }
    // The call is counted before it is checked, so a refused read shows in `reads` too. Testing
    // `offset > size` first keeps `size - offset` from wrapping: with a size of 4096, offset 4000
    // takes at most 96 bytes.
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t) override {
        ++reads;
        if (buffer == nullptr || offset > size || length > size - offset) {
            return api::kErrRead;
        }
        auto* out = static_cast<uint8_t*>(buffer);
        // The whole buffer is cleared before the held part is copied over it, so whatever lies
        // past the held bytes reads as zeros. With 4096 bytes held, a read of 2000 at 3000 copies
        // 1096 bytes and leaves 904 zeros.
        std::memset(out, 0, length);
        if (offset < bytes.size()) {
            const size_t n = std::min<uint64_t>(length, bytes.size() - offset);
            std::memcpy(out, bytes.data() + offset, n);
        }
        return api::kOk;
    }
    // `writes` counts each attempt and `written` the accepted ones; the limit is compared with
    // `written`. With writesAllowed = 1 the first sound write passes and each later one fails. A
    // refused write changes no byte, so a cut falls between whole writes and never inside one.
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t) override {
        ++writes;
        if (writesAllowed >= 0 && written >= writesAllowed) {
            return api::kErrWrite;
        }
        if (buffer == nullptr || offset > size || length > size - offset) {
            return api::kErrWrite;
        }
        // A write wholly past the held bytes stores nothing but still succeeds, counts and sets
        // lastWriteOffset. That lets a test see where the last page of a claimed 3 GiB device is
        // written without holding 3 GiB.
        if (offset < bytes.size()) {
            const size_t n = std::min<uint64_t>(length, bytes.size() - offset);
            std::memcpy(bytes.data() + offset, buffer, n);
        }
        ++written;
        lastWriteOffset = offset;
        return api::kOk;
    }
    api::Result Flush(uint32_t) override { return api::kOk; }
    api::Result IoControl(size_t, const void*, size_t, void*, size_t, size_t*) override {
        return api::kErrNotSupported;
    }
    api::Result Close() override { return api::kOk; }
    void Destroy() override {}

    // Replaces both the bytes and the claimed size, so a device built with size 0 becomes exactly
    // the image. The sector size, the counters and the write limit stay as they were. False means
    // that no bytes came from the file.
    bool Load(const std::string& path) {
        const std::string data = ReadFile(path);
        bytes.assign(data.begin(), data.end());
        size = bytes.size();
        return !bytes.empty();
    }
    // Only the held bytes go to the file. An image has the right length for the outside tools only
    // if the device claims no more than it holds.
    bool Save(const std::string& path) const {
        return WriteFile(path, std::string(bytes.begin(), bytes.end()));
    }

    // What is really kept; may be shorter than `size`, and both sides of the pair are checked
    // separately in ReadBytes and WriteBytes.
    std::vector<uint8_t> bytes;
    // The claimed size, which the driver sees. Tests may lower it alone to pretend that the device
    // shrank, without touching the bytes.
    uint64_t size;
    uint32_t sector;
    // `reads` and `writes` include refused calls, `written` does not. A test that must prove that
    // no write was even tried looks at `writes`.
    int reads = 0, writes = 0, written = 0;
    int writesAllowed = -1;  // -1: no limit
    uint64_t lastWriteOffset = 0;
    // The device array a volume keeps; valid while the device lives.
    api::IDeviceRWBlock** List() {
        // The pointer is set anew at each call because a copied device also copies m_list. Without
        // this, a copy made from an original that had been mounted would hand out the original's
        // address.
        m_list[0] = this;
        return m_list;
    }

private:
    api::IDeviceRWBlock* m_list[1] = {nullptr};
};

// A sink that keeps the texts of PutMessage.
class RecordingSink final : public api::IMessage {
public:
    int32_t OpenBar(const char*, ...) override { return 0; }
    int32_t CloseBar() override { return 0; }
    int32_t NewProgress(uint32_t, const uint64_t&, const char*, ...) override { return 0; }
    uint64_t GetMax() override { return 0; }
    int32_t SetPos(const uint64_t&) override { return 0; }
    uint64_t GetPos() override { return 0; }
    int32_t StepIt(const uint64_t&) override { return 0; }
    uint32_t GetPercent() override { return 0; }
    int32_t SetDataRate(const uint64_t&, uint32_t, uint32_t) override { return 0; }
    // Formats like printf into a fixed buffer; a text of 512 characters or more is cut to 511 and
    // still ends in a zero. Text and type are appended together, so equal indexes belong together
    // until a test clears `messages` alone.
    int32_t PutMessage(uint32_t type, const char* format, ...) override {
        char text[512];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        messages.emplace_back(text);
        types.push_back(type);
        return int32_t(std::strlen(text));
    }
    int32_t MessageBox(uint32_t, const char*, ...) override { return 0; }
    int32_t SyncRequest(uint32_t, void*) override { return 0; }
    // The driver is never told to stop, so each operation under test runs to its own end.
    bool IsBreak(bool) override { return false; }
    void Destroy() override {}

    // Compares whole texts, not parts: the final full stop, the hexadecimal form of the numbers
    // and the spelling must all match what the driver sends.
    bool Has(const std::string& text) const {
        for (const auto& m : messages) {
            if (m == text) {
                return true;
            }
        }
        return false;
    }

    // In order of arrival. Tests that share one sink over several calls clear this list before
    // they check that a text is absent or count the texts.
    std::vector<std::string> messages;
    std::vector<uint32_t> types;
};

// Stores the value in the host's byte order at any offset, aligned or not. There is no bounds
// check: `at + 4` must stay within the vector.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    std::memcpy(b.data() + at, &v, 4);
}
// Copying through memcpy allows any alignment, which the control-code answers need, since their
// fields are read straight from byte arrays.
uint32_t Get32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
    return Get32(b.data() + at);
}

// A version-1 header of `pages` pages at the start of the device.
void WriteV1(TestDevice& dev, uint32_t pages, const std::vector<uint32_t>& bad = {},
             const char* label = "", uint32_t version = 1) {
    // The device must hold at least one page, as the writes below are unchecked. The device size
    // is not looked at, so a header may claim more pages than the device has, which several tests
    // want.
    std::vector<uint8_t>& b = dev.bytes;
    // Clears the whole page, the first 1024 bytes included. A test that wants a pattern in the
    // boot area must put it there after this call.
    std::memset(b.data(), 0, kPage);
    Put32(b, 1024, version);
    // The field holds the number of the last page, not the count: 1024 pages give 1023. Zero pages
    // wrap to 0xFFFFFFFF, which the refusal test uses on purpose.
    Put32(b, 1028, pages - 1);
    // The full size of `bad` is stored even if the list below cannot take every entry, so 638
    // pages give a count of 638 with only 637 entries behind it.
    Put32(b, 1032, uint32_t(bad.size()));
    for (int i = 0; i < 16; ++i) {
        b[1036 + i] = uint8_t(0xA0 + i);  // UUID bytes A0..AF
    }
    // The ending zero is not copied. A shorter label is ended by the cleared page, one of 16 bytes
    // fills 1052 to 1067 without a terminator, and a longer one would run past the field.
    std::memcpy(b.data() + 1052, label, std::strlen(label));
    // The list lies between 1536 and the signature at 4086: 2550 bytes, or 637 entries of four
    // bytes. Entry 636 ends at 4084; entry 637 would end at 4088 and spoil the signature.
    for (size_t i = 0; i < bad.size() && 1536 + 4 * i + 4 <= 4086; ++i) {
        Put32(b, 1536 + 4 * i, bad[i]);
    }
    // Ten characters without the literal's ending zero, which would fall just past the page.
    std::memcpy(b.data() + 4086, "SWAPSPACE2", 10);
}

// A version-0 header: pages 1 to pages - 1 usable except `bad`.
void WriteV0(TestDevice& dev, uint32_t pages, const std::vector<uint32_t>& bad = {}) {
    std::vector<uint8_t>& b = dev.bytes;
    std::memset(b.data(), 0, kPage);
    // Bit p % 8 of byte p / 8 stands for page p, lowest bit first. The loop starts at 1 because
    // page 0 is the header itself. `pages` must not exceed 32688 (4086 bytes of 8 bits), or the
    // bits would reach the signature.
    for (uint32_t p = 1; p < pages; ++p) {
        b[p / 8] |= uint8_t(1u << (p % 8));
    }
    // There is no page count in this header; it follows from the highest set bit. Naming page
    // `pages - 1` as bad would therefore make the area smaller instead of adding a bad page.
    for (uint32_t p : bad) {
        b[p / 8] &= uint8_t(~(1u << (p % 8)));
    }
    // The signature of the old version takes the same ten bytes as the new one, so the two kinds
    // of header are told apart by these bytes alone.
    std::memcpy(b.data() + 4086, "SWAP-SPACE", 10);
}

// The driver is given back through its own Destroy, not with delete, because it was made by Create
// with the memory manager of the services.
struct FsDeleter {
    void operator()(CLSwapFileSystem* fs) const { fs->Destroy(); }
};
using FsPtr = std::unique_ptr<CLSwapFileSystem, FsDeleter>;

// Each test gets a fresh fixture and so its own services and log. Drivers made in a test body are
// locals and go before m_svc, which they use.
class LSwap : public ::testing::Test {
protected:
    api::IBaseLog* Log() { return static_cast<api::IBaseLog*>(m_svc.log); }

    // Makes an unmounted driver. It gets no time service, so the tests also show that mounting and
    // rewriting do without one.
    FsPtr NewFs() {
        return FsPtr(CLSwapFileSystem::Create(m_svc.mm, m_svc.strings, nullptr, Log()));
    }

    // A volume mounted over `dev`; the mount must succeed.
    FsPtr Mount(TestDevice& dev) {
        // The driver keeps the device array from List, so `dev` must outlive the returned pointer;
        // the tests declare the device first for that reason. Failures are recorded with EXPECT
        // and do not stop the test here.
        FsPtr fs = NewFs();
        EXPECT_NE(fs, nullptr);
        EXPECT_EQ(fs->Init(dev.List(), 1, 0, nullptr), api::kOk);
        return fs;
    }

    static Result Io(CLSwapFileSystem* fs, uint64_t code, const void* in, size_t inLength,
                     void* out, size_t outLength, size_t* returned = nullptr) {
        return fs->IoControl(code, in, inLength, out, outLength, returned);
    }

    // For codes that take no input and answer with one 64-bit number. It also checks that exactly
    // 8 bytes were reported, and names the code on failure.
    static uint64_t Io64(CLSwapFileSystem* fs, uint64_t code) {
        uint64_t value = 0;
        size_t returned = 0;
        EXPECT_EQ(Io(fs, code, nullptr, 0, &value, 8, &returned), api::kOk) << code;
        EXPECT_EQ(returned, 8u);
        return value;
    }

    // `bytes` is the wanted new size of the area, not the amount to take away: 500 * kPage on an
    // area of 1024 pages leaves 500. The request starts with the sink.
    static Result Shrink(CLSwapFileSystem* fs, uint64_t bytes, api::IMessage* sink = nullptr) {
        VOZD::VOZD_FS_SHRINK request = {sink, 0, bytes, nullptr};
        return Io(fs, VOZD::kIoFsShrink, &request, sizeof request, nullptr, 0);
    }

    // Again `bytes` is the new total size. This request starts with the size and has the sink
    // second, unlike the shrink request, so the two initialisers cannot be exchanged.
    static Result Extend(CLSwapFileSystem* fs, uint64_t bytes, api::IMessage* sink = nullptr) {
        VOZD::VOZD_FS_EXTEND request = {bytes, sink, 0, nullptr};
        return Io(fs, VOZD::kIoFsExtend, &request, sizeof request, nullptr, 0);
    }

    // Formats with 512-byte sectors and page-sized clusters. Without a label the encoding and the
    // length are both 0; with one it is passed as UTF-8 without its ending zero. `bad` is a list
    // ended by an entry of {0, 0}.
    Result Format(TestDevice& dev, const VOZD::OptFormat* options, RecordingSink* sink = nullptr,
                  const char* label = nullptr, const VOZD::t_BadBlock* bad = nullptr) {
        return VOZD::FormatLSwapfs(m_svc.mm, &dev, m_svc.strings, nullptr, sink, Log(), 512, kPage,
                                   label != nullptr ? VOZD::kNameUtf8 : 0, label,
                                   label != nullptr ? uint32_t(std::strlen(label)) : 0, bad,
                                   options);
    }

    // The result tells whether the check could run, and `info->Status` what it found; a damaged
    // area still gives kOk. Tests must look at both.
    Result Check(TestDevice& dev, VOZD::CHKDSK_INFO* info, RecordingSink* sink = nullptr,
                 uint8_t fix = 0) {
        VOZD::OptCheck options = {};
        options.fix = fix;
        return VOZD::CheckLSwap(m_svc.mm, &dev, m_svc.strings, nullptr, sink, Log(), &options,
                                info);
    }

    testing_services::EngineServices m_svc{false};
};

// The text `file -s` prints for the image.
std::string FileSays(const std::string& path) {
    // The tool's exit status is not looked at; a failure shows as text that lacks what the caller
    // searches for.
    std::string out;
    RunShellStdout("file -s " + Quote(path), &out);
    return out;
}

// LABEL and UUID as swaplabel prints them.
std::string SwapLabel(const std::string& path) {
    std::string out;
    RunShellStdout("swaplabel " + Quote(path), &out);
    return out;
}

// The UUID of swaplabel's output as 32 hexadecimal digits.
std::string UuidHex(const std::string& ids) {
    // Takes what follows the five characters of "UUID:" up to the line's end and drops spaces and
    // dashes, leaving 32 digits that can be compared with a printed serial. Without a UUID line
    // the loop starts at the end and the result is empty.
    const size_t at = ids.find("UUID:");
    std::string hex;
    for (size_t i = at == std::string::npos ? ids.size() : at + 5; i < ids.size(); ++i) {
        if (ids[i] == '\n') {
            break;
        }
        if (ids[i] != ' ' && ids[i] != '-') {
            hex += ids[i];
        }
    }
    return hex;
}

// ---------------------------------------------------------------------------
// Recognition and mounting

TEST_F(LSwap, ParsesBothVersions) {
    // The device has 64 pages while the header claims 1024. The parser gets only the header page
    // and so cannot compare the two; it reports the header's own number.
    TestDevice dev(64 * kPage);
    WriteV1(dev, 1024, {5, 9});
    int32_t version = 0;
    uint32_t pages = 0;
    uint32_t bad = 0;
    EXPECT_EQ(VOZD::ParseLSwap(m_svc.mm, Log(), dev.bytes.data(), kPage, &version, &pages, &bad),
              api::kOk);
    EXPECT_EQ(version, 1);
    EXPECT_EQ(pages, 1024u);
    EXPECT_EQ(bad, 2u);
    // The log gives the counts in hexadecimal: 1024 is 0x400.
    EXPECT_TRUE(m_svc.Logged("LSwap v1 pages=0x400 bad=0x2"));

    // Highest set bit 100, three clear bits below it; clear bits above
    // bit 100 are not counted.
    WriteV0(dev, 101, {7, 50, 99});
    EXPECT_EQ(VOZD::ParseLSwap(m_svc.mm, nullptr, dev.bytes.data(), kPage, &version, &pages, &bad),
              api::kOk);
    // Bits 1 to 100 were set, so the count is 101. Page 0 is clear as well but is the header, and
    // is not counted among the three bad pages.
    EXPECT_EQ(version, 0);
    EXPECT_EQ(pages, 101u);
    EXPECT_EQ(bad, 3u);

    // A failed parse still sets its outputs: version -1 and zero pages replace the values left by
    // the successful call before it.
    std::memset(dev.bytes.data(), 0, kPage);
    EXPECT_EQ(VOZD::ParseLSwap(m_svc.mm, Log(), dev.bytes.data(), kPage, &version, &pages, &bad),
              api::kErrNotRecognised);
    EXPECT_EQ(version, -1);
    EXPECT_EQ(pages, 0u);
    EXPECT_TRUE(m_svc.Logged("LSwap v-1 pages=0x0 bad=0x0"));
    EXPECT_EQ(VOZD::ParseLSwap(m_svc.mm, nullptr, nullptr, kPage, &version, &pages, &bad),
              api::kErrInvalid);
}

TEST_F(LSwap, MountsVersion1AndReportsTheVolume) {
    TestDevice dev(2048 * kPage);
    // The label takes all 16 bytes of its field and has no ending zero on disk, so a driver that
    // looked for one would read on into the bytes after it.
    WriteV1(dev, 1024, {5, 9}, "swap-label-16by!");
    FsPtr fs = NewFs();
    EXPECT_STREQ(fs->GetFsName(), "----");
    EXPECT_TRUE(m_svc.Logged("CLSwapFileSystem::CLSwapFileSystem"));
    ASSERT_EQ(fs->Init(dev.List(), 1, 0, nullptr), api::kOk);
    EXPECT_TRUE(m_svc.Logged("CLSwapFileSystem::Init rw="));
    EXPECT_STREQ(fs->GetFsName(), "lswap2");
    EXPECT_EQ(fs->GetPageCount(), 1024u);
    EXPECT_EQ(fs->GetBadCount(), 2u);
    ASSERT_NE(fs->GetRoot(), nullptr);
    // Mounting only reads; an area that is just looked at must stay byte for byte as it was.
    EXPECT_EQ(dev.writes, 0);

    uint64_t freeClusters = 0, total = 0;
    uint32_t cluster = 0, sector = 0, serialLength = 0;
    uint8_t serial[4];
    char label[32];
    ASSERT_EQ(
        fs->GetVolumeInfo(&freeClusters, &total, &cluster, serial, sizeof serial, &serialLength,
                          VOZD::kNameUtf8, label, sizeof label, nullptr, &sector),
        api::kOk);
    EXPECT_EQ(total, 1024u);
    // Only the header page is taken off here, although two pages are bad: 1024 - 1 = 1023. The
    // checker also takes off the bad pages, so the two free counts can differ for the same area.
    EXPECT_EQ(freeClusters, 1023u);
    EXPECT_EQ(cluster, kPage);
    EXPECT_EQ(sector, 512u);
    // The first four UUID bytes, the last of them first.
    EXPECT_EQ(serialLength, 4u);
    // A 4-byte buffer takes UUID bytes A0 to A3 and turns that part round: A3 A2 A1 A0. It is not
    // the tail of the UUID.
    EXPECT_EQ(serial[0], 0xA3);
    EXPECT_EQ(serial[3], 0xA0);
    EXPECT_STREQ(label, "swap-label-16by!");

    // A 16-bit label buffer of 6 units gets 5 widened bytes and a zero.
    uint16_t wide[6];
    ASSERT_EQ(fs->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, VOZD::kNameUtf16,
                                wide, 6, nullptr, nullptr),
              api::kOk);
    EXPECT_EQ(wide[0], u's');
    EXPECT_EQ(wide[4], u'-');
    EXPECT_EQ(wide[5], 0);

    // A serial buffer larger than the UUID gets its 16 bytes reversed and
    // zeros, nothing from beyond the UUID.
    uint8_t big[24];
    // The filler shows whether the bytes after the UUID were really cleared, and not just left
    // alone.
    std::memset(big, 0x55, sizeof big);
    ASSERT_EQ(fs->GetVolumeInfo(nullptr, nullptr, nullptr, big, sizeof big, &serialLength, 0,
                                nullptr, 0, nullptr, nullptr),
              api::kOk);
    EXPECT_EQ(serialLength, 16u);
    EXPECT_EQ(big[0], 0xAF);
    EXPECT_EQ(big[15], 0xA0);
    for (size_t i = 16; i < sizeof big; ++i) {
        EXPECT_EQ(big[i], 0) << i;
    }

    // ReInit mounts again over the same device.
    EXPECT_EQ(fs->ReInit(0, nullptr), api::kOk);
    EXPECT_EQ(fs->GetPageCount(), 1024u);
    EXPECT_EQ(fs->Flush(false), api::kOk);  // nothing changed: nothing written
    EXPECT_EQ(dev.writes, 0);
}

TEST_F(LSwap, MountsVersion0) {
    TestDevice dev(256 * kPage);
    WriteV0(dev, 101, {7, 50, 99});
    FsPtr fs = Mount(dev);
    EXPECT_STREQ(fs->GetFsName(), "lswap");
    EXPECT_EQ(fs->GetPageCount(), 101u);
    EXPECT_EQ(fs->GetBadCount(), 3u);
    uint64_t freeClusters = 0, total = 0;
    // Short serial and label buffers on a version-0 area: nothing past them.
    auto serial = std::make_unique<uint8_t[]>(3);
    auto label = std::make_unique<char[]>(1);
    serial[0] = serial[2] = 0x55;
    label[0] = 'x';
    ASSERT_EQ(fs->GetVolumeInfo(&freeClusters, &total, nullptr, serial.get(), 3, nullptr,
                                VOZD::kNameUtf8, label.get(), 1, nullptr, nullptr),
              api::kOk);
    EXPECT_EQ(total, 101u);
    EXPECT_EQ(freeClusters, 100u);
    EXPECT_EQ(serial[2], 0);
    EXPECT_EQ(label[0], 0);
}

// Refused headers: each mount fails with a clear code and writes nothing.
TEST_F(LSwap, RefusesBadHeadersWithoutWriting) {
    // `make` is a plain function pointer, so the lambdas below may capture nothing. `size` is
    // given in bytes, which allows a device one byte short of a page.
    struct Case {
        const char* what;
        void (*make)(TestDevice&);
        size_t size;
        Result expected;
    };
    const Case cases[] = {
        {"no swap header", [](TestDevice&) {}, 64 * kPage, api::kErrNotRecognised},
        // Too short to hold a header: no volume of this driver.
        {"device shorter than a page", [](TestDevice&) {}, kPage - 1, api::kErrNotRecognised},
        {"638 bad pages", [](TestDevice& d) { WriteV1(d, 1024, std::vector<uint32_t>(638, 3)); },
         64 * kPage, api::kErrInconsistent},
        {"unknown version 2", [](TestDevice& d) { WriteV1(d, 1024, {}, "", 2); }, 64 * kPage,
         api::kErrNotSupported},
        {"last page 0xFFFFFFFF", [](TestDevice& d) { WriteV1(d, 0); }, 64 * kPage,
         api::kErrInconsistent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestDevice dev(c.size);
        // A device shorter than a page has no room for a header, and the header writers would run
        // past its bytes.
        if (c.size >= kPage) {
            c.make(dev);
        }
        FsPtr fs = NewFs();
        EXPECT_EQ(fs->Init(dev.List(), 1, 0, nullptr), c.expected);
        EXPECT_STREQ(fs->GetFsName(), "----");
        EXPECT_EQ(fs->GetRoot(), nullptr);
        // The header page only, no list past it; nothing past a short device.
        EXPECT_EQ(dev.reads, c.size >= kPage ? 1 : 0);
        // Nothing mounted: no information, no resize, no write.
        EXPECT_EQ(fs->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, 0,
                                    nullptr, nullptr),
                  api::kErrNotMounted);
        EXPECT_EQ(Shrink(fs.get(), 16 * kPage), api::kErrNotMounted);
        // A well-formed record with one run (count 1, page 5, length 1), so the refusal comes from
        // the missing mount and not from bad input.
        uint8_t runs[12] = {1, 0, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0};
        EXPECT_EQ(Io(fs.get(), VOZD::kIoSetBadBlocks, runs, sizeof runs, nullptr, 0),
                  api::kErrNotMounted);
        // A flush with nothing mounted succeeds and writes nothing, so that a caller can flush
        // without asking first whether the mount worked.
        EXPECT_EQ(fs->Flush(false), api::kOk);
        EXPECT_EQ(dev.writes, 0);
    }
    FsPtr fs = NewFs();
    EXPECT_EQ(fs->Init(nullptr, 1, 0, nullptr), api::kErrInvalid);
}

// A remount of a device that no longer holds a swap area drops the root.
TEST_F(LSwap, FailedReInitLeavesNoRoot) {
    TestDevice dev(64 * kPage);
    WriteV1(dev, 64);
    FsPtr fs = Mount(dev);
    ASSERT_NE(fs->GetRoot(), nullptr);
    // Only the ten signature bytes go; the rest of the header stays valid. The signature alone
    // must decide that this is no longer a swap area.
    std::memset(dev.bytes.data() + 4086, 0, 10);
    EXPECT_EQ(fs->ReInit(0, nullptr), api::kErrNotRecognised);
    EXPECT_EQ(fs->GetRoot(), nullptr);
    EXPECT_EQ(fs->GetVersion(), -1);
    // The same driver object can be mounted again after a failed remount; it keeps the device and
    // needs no new Init.
    WriteV1(dev, 64);
    EXPECT_EQ(fs->ReInit(0, nullptr), api::kOk);
    EXPECT_NE(fs->GetRoot(), nullptr);
}

// ---------------------------------------------------------------------------
// Control codes

TEST_F(LSwap, GeometryCodes) {
    TestDevice dev(64 * kPage);
    WriteV1(dev, 20, {}, "lbl");
    FsPtr fs = Mount(dev);
    EXPECT_EQ(Io64(fs.get(), VOZD::kIoGetFsType), 0x80u);
    EXPECT_EQ(Io64(fs.get(), VOZD::kIoGetBytesPerVolume), 20u * kPage);
    // Sixteen pages of 4096 bytes, the smallest area the driver makes.
    EXPECT_EQ(Io64(fs.get(), VOZD::kIoQueryFsShrink), 65536u);
    // The largest version-1 area, 524286 pages of 4096 bytes. It is the limit of the format, not
    // of this device, which has only 64 pages; the device's end is applied when the extend is
    // carried out.
    EXPECT_EQ(Io64(fs.get(), VOZD::kIoQueryFsExtend), 2147475456u);

    uint64_t offset = 0;
    size_t returned = 99;
    uint32_t page = 3;
    EXPECT_EQ(Io(fs.get(), VOZD::kIoGetVolumeLcn2Lbo, &page, 4, &offset, 8, &returned), api::kOk);
    EXPECT_EQ(offset, 12288u);
    EXPECT_EQ(returned, 8u);
    // No input or a short one: page 0.
    EXPECT_EQ(Io(fs.get(), VOZD::kIoGetVolumeLcn2Lbo, &page, 2, &offset, 8), api::kOk);
    EXPECT_EQ(offset, 0u);
    // The area has pages 0 to 19, so 20 is the first page past it. The device does go on there,
    // but the limit is the area.
    page = 20;
    EXPECT_EQ(Io(fs.get(), VOZD::kIoGetVolumeLcn2Lbo, &page, 4, &offset, 8, &returned),
              api::kErrInvalid);
    EXPECT_EQ(returned, 0u);

    // Missing or short buffers, and codes this driver does not have.
    EXPECT_EQ(Io(fs.get(), VOZD::kIoGetFsType, nullptr, 0, nullptr, 8), api::kErrInvalid);
    EXPECT_EQ(Io(fs.get(), VOZD::kIoGetBytesPerVolume, nullptr, 0, &offset, 7), api::kErrInvalid);
    for (uint64_t code : {11u, 14u, 16u, 17u, 18u, 31u, 32u, 35u, 39u, 42u, 280u}) {
        // A value that no refusal should leave behind: the check below shows that `returned` is
        // set to 0 even for unknown codes.
        returned = 5;
        EXPECT_EQ(Io(fs.get(), code, nullptr, 0, &offset, 8, &returned), api::kErrNotSupported)
            << code;
        EXPECT_EQ(returned, 0u);
    }

    VOZD::VOZD_VOLUME_INFO info;
    EXPECT_EQ(Io(fs.get(), VOZD::kIoGetVolumeInfo, nullptr, 0, &info, 199), api::kErrInvalid);
    ASSERT_EQ(Io(fs.get(), VOZD::kIoGetVolumeInfo, nullptr, 0, &info, sizeof info, &returned),
              api::kOk);
    EXPECT_EQ(returned, 200u);
    EXPECT_STREQ(info.fsName, "lswap2");
    EXPECT_STREQ(info.label, "lbl");
    // The first eight UUID bytes, A0 to A7, read as one little-endian number, so that A0 is its
    // lowest byte.
    EXPECT_EQ(info.serial, 0xA7A6A5A4A3A2A1A0u);
    EXPECT_EQ(info.flags, VOZD::kVolReadOnly);
    EXPECT_EQ(info.maxSize32, 0u);
}

TEST_F(LSwap, VolumeBitmap) {
    TestDevice dev(64 * kPage);
    WriteV1(dev, 20);
    FsPtr fs = Mount(dev);
    uint8_t out[16];
    size_t returned = 0;
    uint32_t first = 0;
    // The answer is the first page and the number of pages from there, four bytes each, and then
    // the bits. The filler shows where the driver stopped: 20 pages need 3 bytes, 8 + 3 = 11, and
    // out[11] stays 0xEE.
    std::memset(out, 0xEE, sizeof out);
    ASSERT_EQ(Io(fs.get(), VOZD::kIoGetVolumeBitmap, &first, 4, out, 16, &returned), api::kOk);
    EXPECT_EQ(Get32(out), 0u);
    EXPECT_EQ(Get32(out + 4), 20u);
    // Only page 0, the header, is marked as used; all the other pages of the area are shown as
    // free.
    EXPECT_EQ(out[8], 1);
    EXPECT_EQ(out[9], 0);
    EXPECT_EQ(out[10], 0);
    EXPECT_EQ(out[11], 0xEE);
    EXPECT_EQ(returned, 11u);

    // The start is rounded down to a whole byte: 13 becomes 8. From there 20 - 8 = 12 pages
    // remain, in two bytes, which makes 10 bytes with the two numbers. Page 0 is no longer
    // covered, so the first byte is 0.
    first = 13;
    ASSERT_EQ(Io(fs.get(), VOZD::kIoGetVolumeBitmap, &first, 4, out, 16, &returned), api::kOk);
    EXPECT_EQ(Get32(out), 8u);
    EXPECT_EQ(Get32(out + 4), 12u);
    EXPECT_EQ(out[8], 0);
    EXPECT_EQ(returned, 10u);

    // Nine bytes hold the two numbers and one byte of bits, so a part is given with kErrMoreData.
    // With 8 bytes no bit fits, and with 7 not even the numbers do; each has its own code.
    first = 0;
    EXPECT_EQ(Io(fs.get(), VOZD::kIoGetVolumeBitmap, &first, 4, out, 9, &returned),
              api::kErrMoreData);
    EXPECT_EQ(returned, 9u);
    EXPECT_EQ(Io(fs.get(), VOZD::kIoGetVolumeBitmap, &first, 4, out, 8), api::kErrBufferTooSmall);
    EXPECT_EQ(Io(fs.get(), VOZD::kIoGetVolumeBitmap, &first, 4, out, 7), api::kErrInvalid);
    EXPECT_EQ(Io(fs.get(), VOZD::kIoGetVolumeBitmap, &first, 3, out, 16), api::kErrInvalid);
    first = 20;  // the end of the area is allowed, beyond it not
    EXPECT_EQ(Io(fs.get(), VOZD::kIoGetVolumeBitmap, &first, 4, out, 16, &returned), api::kOk);
    // Page 20 is rounded down to 16, which leaves the four pages 16 to 19, so the answer is not
    // empty even at the end.
    EXPECT_EQ(Get32(out + 4), 4u);
    first = 21;
    EXPECT_EQ(Io(fs.get(), VOZD::kIoGetVolumeBitmap, &first, 4, out, 16), api::kErrInvalid);
}

TEST_F(LSwap, BadPageRuns) {
    TestDevice dev(64 * kPage);
    WriteV1(dev, 1024, {4, 9, 700});
    FsPtr fs = Mount(dev);
    // Twelve bytes hold the count and one run.
    uint8_t small[12];
    size_t returned = 0;
    EXPECT_EQ(Io(fs.get(), VOZD::kIoGetBadBlocks, nullptr, 0, small, 12, &returned),
              api::kErrMoreData);
    EXPECT_EQ(Get32(small), 3u);
    EXPECT_EQ(Get32(small + 4), 4u);
    EXPECT_EQ(Get32(small + 8), 1u);
    EXPECT_EQ(returned, 12u);
    EXPECT_EQ(Io(fs.get(), VOZD::kIoGetBadBlocks, nullptr, 0, small, 11), api::kErrInvalid);
    uint8_t all[28];
    ASSERT_EQ(Io(fs.get(), VOZD::kIoGetBadBlocks, nullptr, 0, all, sizeof all, &returned),
              api::kOk);
    EXPECT_EQ(returned, 28u);
    // Offset 20 is the start of the third run (4 + 8 * 2). Version-1 entries that are not
    // neighbours each make a run of one page.
    EXPECT_EQ(Get32(all + 20), 700u);

    // Version 0: maximal runs of clear bits below the page count.
    TestDevice dev0(64 * kPage);
    WriteV0(dev0, 101, {7, 8, 9, 50, 99});
    FsPtr fs0 = Mount(dev0);
    ASSERT_EQ(Io(fs0.get(), VOZD::kIoGetBadBlocks, nullptr, 0, all, sizeof all, &returned),
              api::kOk);
    EXPECT_EQ(Get32(all), 3u);
    // Pages 7, 8 and 9 are joined into one run of length 3, so five bad pages give three runs and
    // again 28 bytes.
    EXPECT_EQ(Get32(all + 4), 7u);
    EXPECT_EQ(Get32(all + 8), 3u);
    EXPECT_EQ(Get32(all + 12), 50u);
    EXPECT_EQ(Get32(all + 20), 99u);
    EXPECT_EQ(returned, 28u);
}

// A run record as code 41 takes it; `count` may claim more runs than given.
std::vector<uint8_t> Runs(uint32_t count, const std::vector<std::pair<uint32_t, uint32_t>>& runs) {
    // The size follows from the runs given, not from `count`. A false count thus meets a buffer
    // that really ends after the last run.
    std::vector<uint8_t> record(4 + 8 * runs.size());
    std::memcpy(record.data(), &count, 4);
    for (size_t i = 0; i < runs.size(); ++i) {
        std::memcpy(record.data() + 4 + 8 * i, &runs[i].first, 4);
        std::memcpy(record.data() + 8 + 8 * i, &runs[i].second, 4);
    }
    return record;
}

TEST_F(LSwap, SetBadPagesVersion1) {
    TestDevice dev(2048 * kPage);
    WriteV1(dev, 1024, {4, 9});
    FsPtr fs = Mount(dev);
    // Runs at and past the page count add nothing; a run crossing it ends
    // there; page 0 (the header) is never listed.
    auto record = Runs(4, {{0, 2}, {1022, 5}, {1024, 1}, {5000, 3}});
    ASSERT_EQ(Io(fs.get(), VOZD::kIoSetBadBlocks, record.data(), record.size(), nullptr, 0),
              api::kOk);
    // The header page goes out in one write. Code that split it could leave a count and a list
    // that do not belong together after a cut.
    EXPECT_EQ(dev.writes, 1);
    // The run at 0 gives only page 1, the run at 1022 gives 1022 and 1023, and the last two give
    // none: three entries in all.
    EXPECT_EQ(Get32(dev.bytes, 1032), 3u);
    EXPECT_EQ(Get32(dev.bytes, 1536), 1u);
    EXPECT_EQ(Get32(dev.bytes, 1540), 1022u);
    EXPECT_EQ(Get32(dev.bytes, 1544), 1023u);
    EXPECT_EQ(Get32(dev.bytes, 1548), 0u);  // the old list is gone
    EXPECT_TRUE(fs->IsDirty());

    // At most 637 entries fit in the header.
    record = Runs(1, {{1, 1000}});
    ASSERT_EQ(Io(fs.get(), VOZD::kIoSetBadBlocks, record.data(), record.size(), nullptr, 0),
              api::kOk);
    EXPECT_EQ(Get32(dev.bytes, 1032), 637u);
    // The run covers pages 1 to 1000, but the list ends after 637 entries, so the last entry is
    // page 637. The signature behind it must survive, which the next check shows.
    EXPECT_EQ(Get32(dev.bytes, 1536 + 4 * 636), 637u);
    EXPECT_EQ(std::memcmp(dev.bytes.data() + 4086, "SWAPSPACE2", 10), 0);

    // A count larger than the record holds reads only the runs it holds
    // (the record is exactly sized: the sanitizer sees any read past it).
    record = Runs(1000000, {{10, 2}});
    ASSERT_EQ(Io(fs.get(), VOZD::kIoSetBadBlocks, record.data(), record.size(), nullptr, 0),
              api::kOk);
    EXPECT_EQ(Get32(dev.bytes, 1032), 2u);
    // Eleven bytes are one short of a count and a single run.
    EXPECT_EQ(Io(fs.get(), VOZD::kIoSetBadBlocks, record.data(), 11, nullptr, 0), api::kErrInvalid);

    // Each later flush writes the header again.
    const int writes = dev.writes;
    EXPECT_EQ(fs->Flush(false), api::kOk);
    EXPECT_EQ(dev.writes, writes + 1);
}

TEST_F(LSwap, SetBadPagesVersion0) {
    TestDevice dev(256 * kPage);
    WriteV0(dev, 101, {7, 50});
    FsPtr fs = Mount(dev);
    // Three pages from 20, and page 98, make four bad pages; the last run starts at the page count
    // and adds none. Page 100 is not named, so the highest set bit and with it the count of 101
    // stay.
    auto record = Runs(3, {{20, 3}, {98, 1}, {101, 5}});
    ASSERT_EQ(Io(fs.get(), VOZD::kIoSetBadBlocks, record.data(), record.size(), nullptr, 0),
              api::kOk);
    int32_t version = 0;
    uint32_t pages = 0, bad = 0;
    ASSERT_EQ(VOZD::ParseLSwap(m_svc.mm, nullptr, dev.bytes.data(), kPage, &version, &pages, &bad),
              api::kOk);
    // The old bad pages are replaced; nothing past page 100 became usable.
    EXPECT_EQ(pages, 101u);
    EXPECT_EQ(bad, 4u);
    // The header page must stay marked as unusable, although no run names it.
    EXPECT_EQ(dev.bytes[0] & 1, 0);
    // Page 7 was bad before and is usable again: the new runs replace the old list and are not
    // added to it.
    EXPECT_EQ(dev.bytes[7 / 8] >> 7 & 1, 1);
}

TEST_F(LSwap, ResizeVersion1KeepsBootAreaAndDropsBadPagesPastTheEnd) {
    TestDevice dev(3 * 1024 * kMiB / 2, 512, 64 * kPage);  // claims 1.5 GiB
    WriteV1(dev, 1024, {4, 100, 900}, "keep me");
    // A pattern in the first 1024 bytes, which belong to a boot loader and which a resize must
    // keep. The values wrap at 256. It has to come after WriteV1, which clears the page.
    for (int i = 0; i < 1024; ++i) {
        dev.bytes[i] = uint8_t(i * 7);
    }
    dev.bytes[2000] = 0x77;  // padding: a rewrite clears it
    FsPtr fs = Mount(dev);
    RecordingSink sink;
    // 500 is 0x1f4 in the message, the last page becomes 499, and bad page 900 is dropped because
    // it lies past the new end.
    ASSERT_EQ(Shrink(fs.get(), 500 * kPage, &sink), api::kOk);
    EXPECT_TRUE(sink.Has("Shrink LSwap from 0x400 to 0x1f4 pages.")) << sink.messages[0];
    EXPECT_EQ(sink.types[0], api::kMsgInfo);
    EXPECT_EQ(Get32(dev.bytes, 1024), 1u);
    EXPECT_EQ(Get32(dev.bytes, 1028), 499u);
    EXPECT_EQ(Get32(dev.bytes, 1032), 2u);
    EXPECT_EQ(Get32(dev.bytes, 1536), 4u);
    EXPECT_EQ(Get32(dev.bytes, 1540), 100u);
    // The place of the third entry must be zero; a stale 900 there would lie past the end of the
    // area.
    EXPECT_EQ(Get32(dev.bytes, 1544), 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(dev.bytes.data() + 1052), "keep me");
    EXPECT_EQ(dev.bytes[1036], 0xA0);
    EXPECT_EQ(dev.bytes[2000], 0);
    for (int i = 0; i < 1024; ++i) {
        ASSERT_EQ(dev.bytes[i], uint8_t(i * 7)) << i;
    }
    // The mounted counts follow the header written.
    EXPECT_EQ(fs->GetPageCount(), 500u);
    EXPECT_EQ(fs->GetBadCount(), 2u);
    EXPECT_EQ(Io64(fs.get(), VOZD::kIoGetBytesPerVolume), 500u * kPage);

    // A shrink below 16 pages stops at 16.
    ASSERT_EQ(Shrink(fs.get(), 40 * 1024, &sink), api::kOk);
    EXPECT_TRUE(sink.Has("Shrink LSwap from 0x1f4 to 0x10 pages."));
    EXPECT_EQ(Get32(dev.bytes, 1028), 15u);
    EXPECT_EQ(Get32(dev.bytes, 1032), 1u);

    // An extend past the format's largest size stops there.
    ASSERT_EQ(Extend(fs.get(), 3 * 1024 * kMiB, &sink), api::kOk);
    EXPECT_TRUE(sink.Has("Extend LSwap from 0x10 to 0x60000 pages."));  // the device's end
}

TEST_F(LSwap, ExtendStopsAtTheFormatLimit) {
    // 3 GiB are 0xC0000 pages, more than the format allows, so that here the format's limit and
    // not the device's end is met.
    TestDevice dev(3 * 1024 * kMiB, 512, kPage);  // 3 GiB claimed, the header page held
    WriteV1(dev, 1024);
    FsPtr fs = Mount(dev);
    RecordingSink sink;
    ASSERT_EQ(Extend(fs.get(), 3 * 1024 * kMiB, &sink), api::kOk);
    EXPECT_TRUE(sink.Has("Extend LSwap from 0x400 to 0x7fffe pages."));
    EXPECT_EQ(Get32(dev.bytes, 1028), 0x7FFFDu);
}

TEST_F(LSwap, ResizeNeverPassesTheDevice) {
    TestDevice dev(64 * kPage);
    WriteV1(dev, 32);
    FsPtr fs = Mount(dev);
    RecordingSink sink;
    ASSERT_EQ(Extend(fs.get(), 1024 * kMiB, &sink), api::kOk);
    EXPECT_TRUE(sink.Has("Extend LSwap from 0x20 to 0x40 pages."));
    EXPECT_EQ(Get32(dev.bytes, 1028), 63u);
    // A shrink request larger than the area is not refused. It goes through the same limits and
    // ends at the device's 64 pages, which the area already has.
    ASSERT_EQ(Shrink(fs.get(), 1024 * kMiB, &sink), api::kOk);
    EXPECT_EQ(Get32(dev.bytes, 1028), 63u);
    // An extend request for less than 16 pages, or a device too small for
    // a sound area, is refused without a write.
    const int writes = dev.writes;
    // A shrink raises a small request to 16 pages, but an extend refuses it.
    EXPECT_EQ(Extend(fs.get(), 0), api::kErrInvalid);
    // The device now claims 10 pages, so even the smallest area of 16 does not fit and neither
    // direction can succeed.
    dev.size = 10 * kPage;
    EXPECT_EQ(Shrink(fs.get(), 0), api::kErrInvalid);
    EXPECT_EQ(fs->ShrinkVolume(nullptr), api::kErrInvalid);
    EXPECT_EQ(fs->ExtendVolume(nullptr), api::kErrInvalid);
    EXPECT_EQ(fs->ResizeVolume(nullptr, 11), api::kErrInvalid);
    EXPECT_EQ(fs->ResizeVolume(nullptr, 15), api::kErrInvalid);
    dev.size = 64 * kPage;
    // ResizeVolume takes a page count and does not adjust it: 65 pages on a device of 64 are
    // refused, where the control code would have stopped at 64.
    EXPECT_EQ(fs->ResizeVolume(nullptr, 65), api::kErrInvalid);
    EXPECT_EQ(dev.writes, writes);
    EXPECT_EQ(fs->ResizeVolume(nullptr, 64), api::kOk);
    EXPECT_EQ(Get32(dev.bytes, 1028), 63u);
}

TEST_F(LSwap, ResizeVersion0KeepsKnownBadPages) {
    TestDevice dev(1024 * kPage);
    WriteV0(dev, 200, {3, 60, 150});
    FsPtr fs = Mount(dev);
    // Called directly, with no request, a shrink goes to the smallest area; no sink is needed.
    ASSERT_EQ(fs->ShrinkVolume(nullptr), api::kOk);  // to 16 pages, no message
    int32_t version = 0;
    uint32_t pages = 0, bad = 0;
    ASSERT_EQ(VOZD::ParseLSwap(m_svc.mm, nullptr, dev.bytes.data(), kPage, &version, &pages, &bad),
              api::kOk);
    EXPECT_EQ(pages, 16u);
    EXPECT_EQ(bad, 1u);  // page 3
    // Pages 1 to 7 without page 3: 0xFE less 0x08 is 0xF6. Bit 0 stays clear for the header.
    EXPECT_EQ(dev.bytes[0], 0xF6);

    // Growing again: pages 16 to 99 usable, pages past the old count too.
    ASSERT_EQ(Extend(fs.get(), 100 * kPage), api::kOk);
    ASSERT_EQ(VOZD::ParseLSwap(m_svc.mm, nullptr, dev.bytes.data(), kPage, &version, &pages, &bad),
              api::kOk);
    EXPECT_EQ(pages, 100u);
    EXPECT_EQ(bad, 1u);
    // The limit for this version: 32688 pages of 4096 bytes, one page for each of the 8 * 4086
    // bits in front of the signature.
    EXPECT_EQ(Io64(fs.get(), VOZD::kIoQueryFsExtend), 133890048u);
}

// A resize whose header write fails changes nothing, in memory or on disk.
TEST_F(LSwap, FailedResizeKeepsTheMountedHeader) {
    TestDevice dev(64 * kPage);
    WriteV1(dev, 64, {30, 40});
    FsPtr fs = Mount(dev);
    // A copy of the header page, since both the driver's header and the device are compared with
    // the state before the failed write.
    const std::vector<uint8_t> before(dev.bytes.begin(), dev.bytes.begin() + kPage);
    dev.writesAllowed = 0;
    EXPECT_EQ(Shrink(fs.get(), 32 * kPage), api::kErrWrite);
    EXPECT_EQ(std::memcmp(fs->GetHeader(), before.data(), kPage), 0);
    EXPECT_EQ(fs->GetPageCount(), 64u);
    // The driver must take over the new header only after the write succeeds. If it stayed dirty
    // here, the flush below would write the resize that was reported as failed.
    EXPECT_FALSE(fs->IsDirty());
    dev.writesAllowed = -1;
    EXPECT_EQ(fs->Flush(false), api::kOk);
    EXPECT_EQ(dev.written, 0);
}

// ---------------------------------------------------------------------------
// A real area made by mkswap

TEST_F(LSwap, MkswapAreaResizedThroughTheDriver) {
    ORV_REQUIRE_TOOL("mkswap", "swaplabel", "file");
    TempDir dir;
    const std::string image = dir / "swap.img";
    // 64 MiB are 16384 pages. `file` prints the number of the last page, 16383, while the driver
    // counts all pages, the header included.
    ASSERT_EQ(RunShell("truncate -s 64M " + Quote(image) + " && mkswap -L sw1 " + Quote(image)), 0);
    const std::string ids = SwapLabel(image);
    ASSERT_NE(ids.find("LABEL: sw1"), std::string::npos) << ids;
    ASSERT_NE(FileSays(image).find("size 16383 pages"), std::string::npos);

    // Size and bytes both come from Load; built with 0, the device holds nothing before that.
    TestDevice dev(0);
    ASSERT_TRUE(dev.Load(image));
    {
        FsPtr fs = Mount(dev);
        EXPECT_STREQ(fs->GetFsName(), "lswap2");
        EXPECT_EQ(fs->GetPageCount(), 16384u);
        EXPECT_EQ(Io64(fs.get(), VOZD::kIoQueryFsShrink), 65536u);
        EXPECT_EQ(Io64(fs.get(), VOZD::kIoQueryFsExtend), 2147475456u);
        // Sixteen bytes of label and a terminator, enough for the longest label in the header.
        char label[17];
        uint8_t serial[16];
        uint32_t serialLength = 0;
        ASSERT_EQ(fs->GetVolumeInfo(nullptr, nullptr, nullptr, serial, 16, &serialLength,
                                    VOZD::kNameUtf8, label, sizeof label, nullptr, nullptr),
                  api::kOk);
        EXPECT_STREQ(label, "sw1");
        // The serial is the UUID reversed: its last byte first.
        EXPECT_EQ(serialLength, 16u);
        std::string reversed;
        // The serial is walked from its last byte to its first, which undoes the reversal and
        // gives the digits in the order that swaplabel prints.
        for (int i = 15; i >= 0; --i) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", serial[i]);
            reversed += hex;
        }
        EXPECT_EQ(reversed, UuidHex(ids)) << ids;

        RecordingSink sink;
        ASSERT_EQ(Shrink(fs.get(), 32 * kMiB, &sink), api::kOk);
        EXPECT_TRUE(sink.Has("Shrink LSwap from 0x4000 to 0x2000 pages."));
    }
    ASSERT_TRUE(dev.Save(image));
    EXPECT_NE(FileSays(image).find("size 8191 pages"), std::string::npos) << FileSays(image);
    // The whole output is compared, so both the label and the UUID must have come through the
    // resize unchanged.
    EXPECT_EQ(SwapLabel(image), ids);

    {
        // More than the device: exactly the device's pages.
        FsPtr fs = Mount(dev);
        // 256 MiB are asked for on a 64 MiB device; the area gets its first size back.
        ASSERT_EQ(Extend(fs.get(), 256 * kMiB), api::kOk);
    }
    ASSERT_TRUE(dev.Save(image));
    EXPECT_NE(FileSays(image).find("size 16383 pages"), std::string::npos) << FileSays(image);
    EXPECT_EQ(SwapLabel(image), ids);

    VOZD::CHKDSK_INFO info;
    ASSERT_EQ(Check(dev, &info), api::kOk);
    EXPECT_EQ(info.Status, VOZD::kCheckClean);
    EXPECT_EQ(info.TotalClusters, 16384u);
    EXPECT_EQ(info.FreeClusters, 16383u);
}

// A resize cut at every write leaves the old area or the new one.
TEST_F(LSwap, ResizeCutAtEachWrite) {
    ORV_REQUIRE_TOOL("mkswap", "file");
    TempDir dir;
    const std::string image = dir / "swap.img";
    ASSERT_EQ(RunShell("truncate -s 8M " + Quote(image) + " && mkswap -L cut " + Quote(image)), 0);
    TestDevice original(0);
    ASSERT_TRUE(original.Load(image));
    struct Step {
        bool shrink;
        uint64_t bytes;
        const char* after;
    };
    for (const Step& step :
         {Step{true, 4 * kMiB, "size 1023 pages"}, Step{false, 64 * kMiB, "size 2047 pages"}}) {
        // `k` is the number of writes that may pass. A resize needs exactly one, so 0 is the cut
        // and 1 is success; 2 shows that nothing more is needed.
        for (int k = 0; k <= 2; ++k) {
            SCOPED_TRACE("shrink " + std::to_string(step.shrink) + " k=" + std::to_string(k));
            TestDevice dev = original;
            if (!step.shrink) {
                WriteV1(dev, 1024, {}, "cut");  // start small to grow
                // WriteV1 puts in its own fixed UUID. The one from mkswap is copied back so that
                // the small area has the same identity as the original.
                std::memcpy(dev.bytes.data() + 1036, original.bytes.data() + 1036, 16);
            }
            const std::string old = std::string(dev.bytes.begin(), dev.bytes.begin() + kPage);
            FsPtr fs = Mount(dev);
            // Set after the mount, so that the limit applies to the resize alone.
            dev.writesAllowed = k;
            const Result r =
                step.shrink ? Shrink(fs.get(), step.bytes) : Extend(fs.get(), step.bytes);
            EXPECT_EQ(r, k >= 1 ? api::kOk : api::kErrWrite);
            ASSERT_TRUE(dev.Save(image));
            const std::string says = FileSays(image);
            // The label must be readable whether or not the resize went through: `file` still has
            // to recognise an area after the cut.
            EXPECT_NE(says.find("LABEL=cut"), std::string::npos) << says;
            if (r == api::kOk) {
                EXPECT_NE(says.find(step.after), std::string::npos) << says;
            } else {
                // A failed resize must leave the header page exactly as it was, not merely
                // recognisable.
                EXPECT_EQ(std::string(dev.bytes.begin(), dev.bytes.begin() + kPage), old);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Formatting

TEST_F(LSwap, FormatParameters) {
    // The first argument is a number of sectors. At 2 GiB the answer is still yes, and one sector
    // more makes it no; for version 0 the same edge lies at 128 MiB.
    VOZD::t_FormatParams params = {};
    EXPECT_TRUE(
        VOZD::GetLSwapFormatParameters(0x80000000ull / 512, 512, nullptr, nullptr, &params));
    EXPECT_EQ(params.minClusterSize, kPage);
    EXPECT_EQ(params.maxClusterSize, kPage);
    EXPECT_EQ(params.defaultClusterSize, kPage);
    EXPECT_FALSE(
        VOZD::GetLSwapFormatParameters(0x80000000ull / 512 + 1, 512, nullptr, nullptr, &params));
    VOZD::OptFormat v0 = {};
    v0.hiddenSectors = VOZD::kSwapVersion0;
    EXPECT_TRUE(VOZD::GetLSwapFormatParameters(0x8000000ull / 512, 512, &v0, nullptr, &params));
    EXPECT_FALSE(
        VOZD::GetLSwapFormatParameters(0x8000000ull / 512 + 1, 512, &v0, nullptr, &params));
    VOZD::OptFormat other = {};
    // Only kSwapVersion0 in this field chooses the old version. Any other value, such as 63, gets
    // the version-1 limit.
    other.hiddenSectors = 63;
    EXPECT_TRUE(VOZD::GetLSwapFormatParameters(0x80000000ull / 512, 512, &other, nullptr, &params));
    // Fewer than 16 pages make no sound area.
    EXPECT_FALSE(VOZD::GetLSwapFormatParameters(15 * 8, 512, nullptr, nullptr, &params));
    EXPECT_TRUE(VOZD::GetLSwapFormatParameters(16 * 8, 512, nullptr, nullptr, &params));
}

TEST_F(LSwap, FormatVersion1RecognisedByBlkid) {
    ORV_REQUIRE_TOOL("blkid", "file", "swaplabel");
    TempDir dir;
    const std::string image = dir / "fmt.img";
    TestDevice dev(100 * kMiB);
    // The last page is filled so that the test can see it being cleared.
    std::memset(dev.bytes.data() + dev.bytes.size() - kPage, 0xCC, kPage);
    RecordingSink sink;
    ASSERT_EQ(Format(dev, nullptr, &sink, "myswap"), api::kOk);
    // Formatting takes two writes, the header first and then the last page of the device.
    // FormatCutAtEachWrite relies on this number and order.
    EXPECT_EQ(dev.written, 2);
    EXPECT_EQ(dev.lastWriteOffset, 100 * kMiB - kPage);
    EXPECT_EQ(dev.bytes[dev.bytes.size() - 1], 0);
    EXPECT_TRUE(m_svc.Logged("FormatLSwapfs OK"));
    const std::vector<std::string> expected = {
        "Formating Linux swapspace version 1.",
        "Format complete.",
        "Bytes per cluster  4096.",
        "Total clusters     25600.",
        "Available clusters 25599.",
    };
    // The list is compared as a whole, so a missing, extra or reordered message fails too. 100 MiB
    // are 25600 pages, less one for the header.
    EXPECT_EQ(sink.messages, expected);
    ASSERT_TRUE(dev.Save(image));
    std::string out;
    ASSERT_EQ(RunShellStdout("blkid -p -o export " + Quote(image), &out), 0);
    EXPECT_NE(out.find("TYPE=swap"), std::string::npos) << out;
    EXPECT_NE(out.find("LABEL=myswap"), std::string::npos) << out;
    EXPECT_NE(FileSays(image).find("version 1, size 25599 pages, 0 bad pages"), std::string::npos)
        << FileSays(image);
    EXPECT_NE(SwapLabel(image).find("LABEL: myswap"), std::string::npos);

    FsPtr fs = Mount(dev);
    EXPECT_EQ(fs->GetPageCount(), 25600u);
}

TEST_F(LSwap, FormatVersion0RecognisedByFile) {
    ORV_REQUIRE_TOOL("file");
    TempDir dir;
    const std::string image = dir / "fmt0.img";
    TestDevice dev(100 * kMiB);
    VOZD::OptFormat options = {};
    options.hiddenSectors = VOZD::kSwapVersion0;
    RecordingSink sink;
    // A range that touches a page makes the whole page bad. From byte 20580 over 8192 bytes the
    // last byte is 28771, in page 7, so pages 5, 6 and 7 go: 25600 - 1 - 3 = 25596.
    const VOZD::t_BadBlock bad[] = {{5 * kPage + 100, 2 * kPage}, {0, 0}};
    ASSERT_EQ(Format(dev, &options, &sink, nullptr, bad), api::kOk);
    EXPECT_TRUE(sink.Has("Formating Linux swapspace version 0."));
    EXPECT_TRUE(sink.Has("Available clusters 25596."));  // pages 5, 6 and 7 bad
    ASSERT_TRUE(dev.Save(image));
    EXPECT_NE(FileSays(image).find("Linux old swap file, 4k page size"), std::string::npos)
        << FileSays(image);
    FsPtr fs = Mount(dev);
    EXPECT_STREQ(fs->GetFsName(), "lswap");
    EXPECT_EQ(fs->GetPageCount(), 25600u);
    EXPECT_EQ(fs->GetBadCount(), 3u);
    // In the first byte only pages 1 to 4 are usable: bit 0 is the header and bits 5 to 7 are the
    // bad pages, which gives 0x1E.
    EXPECT_EQ(dev.bytes[0], 0x1E);
}

TEST_F(LSwap, FormatTruncatesToTheFormatLimit) {
    TestDevice dev(3 * 1024 * kMiB, 512, kPage);  // claimed; the header page is held
    RecordingSink sink;
    ASSERT_EQ(Format(dev, nullptr, &sink), api::kOk);
    EXPECT_TRUE(sink.Has("Truncating swapspace."));
    // The last of 524286 pages. A device that is too large is not refused by the formatter; the
    // area just ends before the device does.
    EXPECT_EQ(Get32(dev.bytes, 1028), 524285u);
    // The page cleared is the last one of the device, not the last one of the shortened area.
    EXPECT_EQ(dev.lastWriteOffset, 3 * 1024 * kMiB - kPage);

    VOZD::OptFormat options = {};
    options.hiddenSectors = VOZD::kSwapVersion0;
    ASSERT_EQ(Format(dev, &options, &sink), api::kOk);
    int32_t version = 0;
    uint32_t pages = 0, bad = 0;
    ASSERT_EQ(VOZD::ParseLSwap(m_svc.mm, nullptr, dev.bytes.data(), kPage, &version, &pages, &bad),
              api::kOk);
    EXPECT_EQ(version, 0);
    // One page for each bit in the 4086 bytes before the signature, page 0 included.
    EXPECT_EQ(pages, 32688u);
    EXPECT_EQ(bad, 0u);
}

TEST_F(LSwap, FormatWithBadBlocks) {
    TestDevice dev(64 * kPage);
    RecordingSink sink;
    // Bytes 8192 to 12287 are page 2; the header page and pages past the
    // area are not listed; a page given twice counts once.
    const VOZD::t_BadBlock bad[] = {{8192, 4096},        {100, 10}, {8192, 1},
                                    {64 * kPage, kPage}, {0, 0},    {20 * kPage, kPage}};
    ASSERT_EQ(Format(dev, nullptr, &sink, nullptr, bad), api::kOk);
    // Only page 2 counts. The entry for page 20 stands behind {0, 0}, which ends the list, and so
    // is never read.
    EXPECT_EQ(Get32(dev.bytes, 1032), 1u);
    EXPECT_EQ(Get32(dev.bytes, 1536), 2u);
    // 64 pages less the header and one bad page.
    EXPECT_TRUE(sink.Has("Available clusters 62."));

    // The 637th bad page is too many: nothing is written.
    sink.messages.clear();
    const VOZD::t_BadBlock many[] = {{kPage, 1000ull * kPage}, {0, 0}};
    TestDevice big(2048 * kPage);
    EXPECT_EQ(Format(big, nullptr, &sink, nullptr, many), api::kErrFormatLimit);
    EXPECT_TRUE(sink.Has("Too many bad pages."));
    EXPECT_FALSE(sink.Has("Format complete."));
    // The pages are counted before the header is written, so a list that is too long leaves the
    // device as it was.
    EXPECT_EQ(big.writes, 0);

    // A range to the end of the address space stops at the area's end.
    const VOZD::t_BadBlock huge[] = {{30 * kPage, ~uint64_t{0} - 30 * kPage}, {0, 0}};
    EXPECT_EQ(Format(dev, nullptr, &sink, nullptr, huge), api::kOk);
    EXPECT_EQ(Get32(dev.bytes, 1032), 34u);
}

TEST_F(LSwap, FormatLabels) {
    TestDevice dev(64 * kPage);
    const char* label = "a-label-longer-than-sixteen";
    ASSERT_EQ(Format(dev, nullptr, nullptr, label), api::kOk);
    // All 16 bytes of the field are used and none is kept for a terminator; the next byte, at
    // 1068, must stay untouched.
    EXPECT_EQ(std::memcmp(dev.bytes.data() + 1052, label, 16), 0);
    EXPECT_EQ(dev.bytes[1068], 0);
    // A 16-bit label is converted to UTF-8, cut at a character boundary.
    const char16_t wide[] = u"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";
    // Nine characters of two bytes each need 18 bytes; eight fill the field exactly.
    ASSERT_EQ(VOZD::FormatLSwapfs(m_svc.mm, &dev, m_svc.strings, nullptr, nullptr, nullptr, 512,
                                  kPage, VOZD::kNameUtf16, wide, 9, nullptr, nullptr),
              api::kOk);
    EXPECT_EQ(std::memcmp(dev.bytes.data() + 1052,
                          "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 16),
              0);
    // One byte for the x and two for each of the others: after seven of them 15 bytes are used,
    // and the eighth would need bytes 15 and 16. It is left out whole, so the last byte stays 0.
    ASSERT_EQ(VOZD::FormatLSwapfs(m_svc.mm, &dev, m_svc.strings, nullptr, nullptr, nullptr, 512,
                                  kPage, VOZD::kNameUtf16,
                                  u"x\u00e9\u00e9\u00e9\u00e9\u00e9"
                                  u"\u00e9\u00e9\u00e9",
                                  9, nullptr, nullptr),
              api::kOk);
    EXPECT_EQ(dev.bytes[1052 + 15], 0);  // the last é did not fit whole
    EXPECT_EQ(dev.bytes[1052 + 14], 0xA9);
}

TEST_F(LSwap, FormatRefusals) {
    TestDevice dev(64 * kPage);
    RecordingSink sink;
    EXPECT_EQ(VOZD::FormatLSwapfs(nullptr, &dev, m_svc.strings, nullptr, nullptr, nullptr, 512,
                                  kPage, 0, nullptr, 0, nullptr, nullptr),
              api::kErrInvalid);
    EXPECT_EQ(VOZD::FormatLSwapfs(m_svc.mm, &dev, nullptr, nullptr, nullptr, nullptr, 512, kPage, 0,
                                  nullptr, 0, nullptr, nullptr),
              api::kErrInvalid);
    EXPECT_EQ(VOZD::FormatLSwapfs(m_svc.mm, &dev, m_svc.strings, nullptr, nullptr, nullptr, 512,
                                  8192, 0, nullptr, 0, nullptr, nullptr),
              api::kErrInvalid);
    // A sector of 8192 bytes is larger than a page, so the header could not be written as a unit
    // of its own.
    TestDevice odd(64 * kPage, 8192);
    EXPECT_EQ(Format(odd, nullptr), api::kErrInvalid);
    TestDevice tiny(15 * kPage);
    EXPECT_EQ(Format(tiny, nullptr, &sink), api::kErrFormatLimit);
    // One sum over `writes`, the attempts: none of the three devices may have been touched, not
    // even by a write that failed.
    EXPECT_EQ(dev.writes + odd.writes + tiny.writes, 0);
    EXPECT_FALSE(sink.Has("Format complete."));

    // A failing header write is the result; no success is reported.
    dev.writesAllowed = 0;
    sink.messages.clear();
    EXPECT_EQ(Format(dev, nullptr, &sink), api::kErrWrite);
    EXPECT_EQ(dev.written, 0);
    EXPECT_FALSE(sink.Has("Format complete."));
    EXPECT_EQ(dev.writes, 1);  // the last page is not cleared after a failed header
}

// A format cut at every write leaves the old area or the new one.
TEST_F(LSwap, FormatCutAtEachWrite) {
    ORV_REQUIRE_TOOL("mkswap", "swaplabel");
    TempDir dir;
    const std::string image = dir / "cut.img";
    ASSERT_EQ(RunShell("truncate -s 8M " + Quote(image) + " && mkswap -L before " + Quote(image)),
              0);
    TestDevice original(0);
    ASSERT_TRUE(original.Load(image));
    // Formatting needs two writes: 0 cuts before the header, 1 between the header and the last
    // page, and 2 and 3 let it finish.
    for (int k = 0; k <= 3; ++k) {
        SCOPED_TRACE("k=" + std::to_string(k));
        TestDevice dev = original;
        dev.writesAllowed = k;
        const Result r = Format(dev, nullptr, nullptr, "after");
        EXPECT_EQ(r, k >= 2 ? api::kOk : api::kErrWrite);
        ASSERT_TRUE(dev.Save(image));
        const std::string label = SwapLabel(image);
        // With k = 1 the call fails although the new header is already on the device, so an error
        // does not mean that the old area is still there. Only k = 0 keeps it, byte for byte.
        EXPECT_NE(label.find(k == 0 ? "LABEL: before" : "LABEL: after"), std::string::npos)
            << label;
        if (k == 0) {
            EXPECT_EQ(dev.bytes, original.bytes);
        }
    }
}

// ---------------------------------------------------------------------------
// Checking

TEST_F(LSwap, CheckFindsDamage) {
    VOZD::CHKDSK_INFO info;
    RecordingSink sink;
    {
        TestDevice dev(64 * kPage);
        WriteV1(dev, 10);
        // Repair is asked for, but the checker only says that it cannot and goes on checking;
        // nothing is written.
        EXPECT_EQ(Check(dev, &info, &sink, 1), api::kOk);
        EXPECT_EQ(info.Status, VOZD::kCheckErrorsLeft);
        EXPECT_TRUE(sink.Has("Check LSwap fix error is not implemented."));
        EXPECT_TRUE(sink.Has("Linux swap space 0xa too small."));
        EXPECT_EQ(dev.writes, 0);
    }
    {
        TestDevice dev(64 * kPage);
        WriteV1(dev, 100, {3, 100, 200});
        EXPECT_EQ(Check(dev, &info, &sink), api::kOk);
        EXPECT_EQ(info.Status, VOZD::kCheckErrorsLeft);
        EXPECT_TRUE(sink.Has("Linux swap space 0x64 exceed volume size 0x40."));
        EXPECT_TRUE(sink.Has("Bad page 0x64 exceed swap space size 0x64."));
        EXPECT_TRUE(sink.Has("Bad page 0xc8 exceed swap space size 0x64."));
        EXPECT_EQ(info.TotalClusters, 100u);
        // All three entries are taken off, also the two past the area's end: 100 - 1 - 3 = 96.
        EXPECT_EQ(info.FreeClusters, 96u);
        EXPECT_EQ(info.BadClusters, 3u);
        EXPECT_EQ(info.BadFragments, 3u);
        EXPECT_EQ(info.BytesPerCluster, kPage);
    }
    {
        // A bad-page count past the list is a damaged header; the list is
        // read only as far as the header page holds it.
        TestDevice dev(2048 * kPage);
        WriteV1(dev, 1024, std::vector<uint32_t>(637, 5));
        // WriteV1 stored a true count of 637; it is replaced afterwards so that the list is full
        // and valid but the count is far too large.
        Put32(dev.bytes, 1032, 0xFFFFFFF0u);
        sink.messages.clear();
        EXPECT_EQ(Check(dev, &info, &sink), api::kOk);
        EXPECT_EQ(info.Status, VOZD::kCheckErrorsLeft);
        // Exactly one message: with a false count the entries are not reported one by one. The
        // list size 0x27d is 637.
        ASSERT_EQ(sink.messages.size(), 1u);
        EXPECT_EQ(sink.messages[0],
                  "Linux swap space bad page count 0xfffffff0 exceed list size 0x27d.");
        // Taking the false count from 1024 pages would wrap to a huge number; the free count stops
        // at 0.
        EXPECT_EQ(info.FreeClusters, 0u);
        EXPECT_EQ(dev.writes, 0);
    }
    {
        TestDevice dev(64 * kPage);
        WriteV1(dev, 64, {}, "", 7);
        sink.messages.clear();
        EXPECT_EQ(Check(dev, &info, &sink), api::kOk);
        EXPECT_EQ(info.Status, VOZD::kCheckUnsupportedFeatures);
        EXPECT_TRUE(sink.Has("Linux swap space version 7 is not supported."));
    }
    {
        TestDevice dev(64 * kPage);
        EXPECT_EQ(Check(dev, &info, &sink), api::kErrNotRecognised);
        EXPECT_EQ(info.Status, VOZD::kCheckNotSupported);
        TestDevice cut(kPage - 1);
        // A device shorter than a page is a read error for the checker, while a mount calls the
        // same device not recognised.
        EXPECT_EQ(Check(cut, &info, &sink), api::kErrRead);
        EXPECT_EQ(info.Status, VOZD::kCheckNotSupported);
        VOZD::OptCheck options = {};
        EXPECT_EQ(VOZD::CheckLSwap(m_svc.mm, nullptr, nullptr, nullptr, nullptr, nullptr, &options,
                                   &info),
                  api::kErrInvalid);
        EXPECT_EQ(
            VOZD::CheckLSwap(m_svc.mm, &dev, nullptr, nullptr, nullptr, nullptr, nullptr, &info),
            api::kErrInvalid);
    }
    {
        TestDevice dev(256 * kPage);
        WriteV0(dev, 101, {7, 50, 99});
        EXPECT_EQ(Check(dev, &info), api::kOk);
        EXPECT_EQ(info.Status, VOZD::kCheckClean);
        // 101 pages less the header and three bad pages. Clear bits above page 100 are past the
        // end and count neither as bad nor as missing.
        EXPECT_EQ(info.FreeClusters, 97u);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Through the volume facade, as the engine mounts and resizes a volume

namespace probe {

// Both tables are global because a factory is a plain function pointer and has nowhere else to
// keep its state. `original` is indexed by the bit number of the type.
std::vector<uint64_t> order;
VOZD::FsFactory original[64];

// One function is made for each bit number, as a factory is not told for which type it was called.
// It notes the type and passes the call on, so the probing itself runs as usual.
template <int Shift>
VOZD::CFileSystem* Recording(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                             api::ITime* time, api::IBaseLog* log) {
    order.push_back(uint64_t{1} << Shift);
    return original[Shift](mm, sm, time, log);
}

// Puts a recording factory in front of each type probed before the swap
// area, and restores the table when it goes.
class RecordProbes {
public:
    RecordProbes() {
        // The list is global and would otherwise keep the entries of an earlier recorder.
        order.clear();
        Put<1>();
        Put<2>();
        Put<3>();
        Put<4>();
        Put<5>();
        Put<6>();
    }
    ~RecordProbes() {
        // Restoring in the destructor also covers a test that leaves early through a failed
        // ASSERT; otherwise the recorders would stay in the table for later tests. The range must
        // match the Put calls above.
        for (int shift = 1; shift <= 6; ++shift) {
            VOZD::SetFsFactory(uint64_t{1} << shift, original[shift]);
        }
    }

private:
    template <int Shift>
    void Put() {
        // SetFsFactory hands back the factory it replaces, which is kept both for passing calls on
        // and for the later restore.
        original[Shift] = VOZD::SetFsFactory(uint64_t{1} << Shift, &Recording<Shift>);
    }
};

}  // namespace probe

// The same time at each call, so nothing in the test depends on when it runs.
class FixedClock final : public api::ITime {
public:
    int64_t Time() override { return 133000000000000000; }
    int32_t GetBias() override { return 0; }
    void Destroy() override {}
};

TEST_F(LSwap, MkswapAreaMountedAndResizedThroughTheFacade) {
    ORV_REQUIRE_TOOL("mkswap", "swaplabel", "file");
    TempDir dir;
    const std::string image = dir / "swap.img";
    ASSERT_EQ(RunShell("truncate -s 64M " + Quote(image) + " && mkswap -L sw1 " + Quote(image)), 0);
    const std::string ids = SwapLabel(image);
    TestDevice dev(0);
    ASSERT_TRUE(dev.Load(image));

    FixedClock clock;
    VOZD::UInterface services{m_svc.mm, m_svc.strings, m_svc.log, nullptr, &clock};
    {
        // Declared before the facade and so destroyed after it: the table is put back only when
        // the facade is gone.
        probe::RecordProbes recording;
        VOZD::CVOZD facade(m_svc.mm, services);
        uint64_t type = 0;
        // A mask with all bits set lets the facade try every type it knows, and `type` receives
        // the one that accepted the device.
        ASSERT_EQ(facade.Init(dev.List(), 1, ~uint64_t{0}, &type, 0, nullptr), api::kOk);
        EXPECT_EQ(type, 0x80u);
        // Every type below the swap area was asked first and declined.
        EXPECT_EQ(probe::order, (std::vector<uint64_t>{2, 4, 8, 0x10, 0x20, 0x40}));

        uint64_t value = 0;
        size_t returned = 0;
        ASSERT_EQ(facade.FsIoControl(VOZD::kIoGetFsType, nullptr, 0, &value, 8, &returned),
                  api::kOk);
        EXPECT_EQ(value, 0x80u);
        ASSERT_EQ(facade.FsIoControl(VOZD::kIoQueryFsShrink, nullptr, 0, &value, 8, &returned),
                  api::kOk);
        EXPECT_EQ(value, 65536u);
        ASSERT_EQ(facade.FsIoControl(VOZD::kIoQueryFsExtend, nullptr, 0, &value, 8, &returned),
                  api::kOk);
        EXPECT_EQ(value, 2147475456u);

        RecordingSink sink;
        // The same request as in the direct tests, sink first, passed through the facade to the
        // mounted driver.
        VOZD::VOZD_FS_SHRINK shrink{&sink, 0, 32 * kMiB, nullptr};
        ASSERT_EQ(
            facade.FsIoControl(VOZD::kIoFsShrink, &shrink, sizeof shrink, nullptr, 0, &returned),
            api::kOk);
        EXPECT_TRUE(sink.Has("Shrink LSwap from 0x4000 to 0x2000 pages."));
        uint64_t total = 0;
        ASSERT_EQ(facade.GetVolumeInfo(nullptr, &total, nullptr, nullptr, 0, nullptr, 0, nullptr, 0,
                                       nullptr, nullptr),
                  api::kOk);
        // The mounted volume already shows the new size, 32 MiB or 8192 pages, without a remount.
        EXPECT_EQ(total, 8192u);
        facade.Dtor();
    }
    ASSERT_TRUE(dev.Save(image));
    EXPECT_NE(FileSays(image).find("size 8191 pages"), std::string::npos) << FileSays(image);
    EXPECT_EQ(SwapLabel(image), ids);

    {
        VOZD::CVOZD facade(m_svc.mm, services);
        uint64_t type = 0;
        // A narrower mask this time; it still contains 0x80, the swap area's type, so the mount
        // succeeds.
        ASSERT_EQ(facade.Init(dev.List(), 1, 0x1F2FE, &type, 0, nullptr), api::kOk);
        RecordingSink sink;
        VOZD::VOZD_FS_EXTEND extend{1024 * kMiB, &sink, 0, nullptr};
        size_t returned = 0;
        ASSERT_EQ(
            facade.FsIoControl(VOZD::kIoFsExtend, &extend, sizeof extend, nullptr, 0, &returned),
            api::kOk);
        // The old size of 0x2000 pages shows that the first facade's shrink reached the device. 1
        // GiB is asked for, but the device ends at 0x4000 pages.
        EXPECT_TRUE(sink.Has("Extend LSwap from 0x2000 to 0x4000 pages.")) << sink.messages[0];
        facade.Dtor();
    }
    ASSERT_TRUE(dev.Save(image));
    EXPECT_NE(FileSays(image).find("size 16383 pages"), std::string::npos) << FileSays(image);
    EXPECT_EQ(SwapLabel(image), ids);
}
