// The VHDX log: entry validation and reading, the active sequence of logs
// written by an independent writer (wrap, tail, torn and interleaved
// cases), replay with its refusals, logged writes, and replay agreeing with
// qemu-img's on qemu-made images, also after a logged write cut at every
// one of its file writes.
#include "imagemgm/vhdx/vhdx_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/host_file_io.h"
#include "enginetest/engine_services.h"
#include "image_test_kit.h"
#include "imagemgm/base/imfile.h"
#include "imagemgm/tests/vhdx_log_writer.h"
#include "testing/tools.h"

namespace {

using namespace imagemgm::VHDX;
namespace lw = vhdx_log_writer;

using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::TempDir;
using plat::testing::WriteFile;
using testing_services::EngineServices;

using imtest::Pattern;

// The 64-bit type matters: products such as `4 * kMiB` and sums with region offsets are computed
// in 64 bits, while `kSec` and `kBareLog` stay 32-bit because positions within a log region fit
// there.
constexpr uint64_t kMiB = 1 << 20;
constexpr uint32_t kSec = 4096;
constexpr uint32_t kBareLog = 1 << 20;  // log region of a bare image: [1 MiB, 2 MiB)

// Walks from the highest byte down, shifting what it has so far: the bytes 02 01 give 1, then
// 0x102. The cast to uint8_t keeps a byte of 0x80 or more from being sign-extended over the higher
// bits. At most 8 bytes fit the result, and the range must lie inside the string.
uint64_t Le(const std::string& s, size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = n; i-- > 0;) {
        v = v << 8 | static_cast<uint8_t>(s[at + i]);
    }
    return v;
}

// Writes the low byte first and drops whatever of `v` does not fit in `n` bytes, so passing a
// 64-bit sequence number with n = 4 stores its low half. The value 100 in 4 bytes becomes 64 00 00
// 00. The string is never grown.
void SetLe(std::string& s, size_t at, size_t n, uint64_t v) {
    for (size_t i = 0; i < n; ++i) {
        s[at + i] = static_cast<char>(v >> (8 * i));
    }
}

// The checksum at 4 of a record, recomputed after a change.
void Restamp(std::string& record) {
    // The sum covers the whole record, its own field included, so the field has to hold zeros
    // while it is computed. Without this step a second stamping of the same record would give
    // another sum than the first.
    SetLe(record, 4, 4, 0);
    SetLe(record, 4, 4, hash::Crc32c(0, record.data(), record.size()));
}

// One repeated byte is enough to tell logs apart in these tests. `GuidOf(0)` equals `lw::Guid{}`,
// the value a header carries when it names no log, so it cannot serve as the GUID of a pending
// one.
lw::Guid GuidOf(uint8_t b) {
    lw::Guid g{};
    g.fill(b);
    return g;
}

// A file that is a VHDX image as far as the log goes: both headers valid,
// naming the log region [1 MiB, 2 MiB); the rest zeros.
void MakeBareImage(const std::string& path, uint64_t size) {
    // The file must reach past the second header, which ends at 0x21000; the tests here use 4 MiB
    // or more.
    std::string f(size, '\0');
    for (int slot = 0; slot < 2; ++slot) {
        std::string h(kSec, '\0');
        h.replace(0, 4, "head");
        // The headers lie at 0x10000 and 0x20000 with sequence numbers 1 and 2, so the second is
        // the current one. The log GUID inside them stays zero, which means that entries placed in
        // the region count for nothing until `SetLogGuid` names their GUID.
        SetLe(h, 8, 8, uint64_t(slot) + 1);
        SetLe(h, 66, 2, 1);
        SetLe(h, 68, 4, kBareLog);
        SetLe(h, 72, 8, kMiB);
        // Stamping comes last, after the other fields are set, because a later change would leave
        // a header whose checksum does not match.
        Restamp(h);
        f.replace(0x10000u * (slot + 1), kSec, h);
    }
    ASSERT_TRUE(WriteFile(path, f));
}

// Overwrites bytes in place by rewriting the whole file. The range must already exist, so a patch
// cannot change the size. A failed ASSERT here leaves only this helper; the calling test is marked
// as failed but goes on.
void PatchFile(const std::string& path, uint64_t at, const std::string& bytes) {
    std::string f = ReadFile(path);
    ASSERT_LE(at + bytes.size(), f.size());
    f.replace(at, bytes.size(), bytes);
    ASSERT_TRUE(WriteFile(path, f));
}

// The seed chooses the sector's contents, so a test can tell from the bytes in the file which
// entry wrote them last. A data descriptor carries a full sector and a zero length; `ZeroAt` is
// the reverse, a length and no bytes.
lw::Descriptor DataAt(uint64_t offset, uint32_t seed) {
    return {offset, 0, Pattern(kSec, seed)};
}

lw::Descriptor ZeroAt(uint64_t offset, uint64_t length) {
    return {offset, length, {}};
}

// The image file, its header manager and its log.
class LogOver {
public:
    // Takes the log region from the image itself, opens the file, and then sets up the headers and
    // the log on it. A caller can pass its own `files` to watch or cut the file writes, and
    // `replayNow` to have a pending log applied during `Init` instead of by a later
    // `FlushToFinalDst`.
    LogOver(EngineServices& env, const std::string& path, api::IFileIo* files = nullptr,
            bool replayNow = false)
        : m_headers(env.mm, env.log), m_log(env.mm, env.log) {
        lw::LogRegion region;
        // An image whose region cannot be found leaves `opened` and `init` at their failing start
        // values, so a test that asserts `init` also catches this case and a failed open.
        if (!lw::LogRegionOf(path, &region)) {
            return;
        }
        opened = imagemgm::OpenImageFileEx(env.mm, env.log, files != nullptr ? files : &env.files,
                                           path.c_str(), 0x300, &m_file);
        if (opened == api::kOk) {
            // The headers are set up first because the log's `Init` gets a pointer to them, and
            // the header's log GUID decides which entries are active.
            m_headers.Init(m_file);
            init = m_log.Init(m_file, region.offset, region.length, &m_headers, replayNow);
        }
    }
    ~LogOver() {
        // The pointer is null when the region or the open failed. The body of a destructor runs
        // before the members go, so the file is closed first, then `m_log` and `m_headers` are
        // destroyed.
        if (m_file != nullptr) {
            m_file->Close();
        }
    }
    // A copy would hold the same file pointer and close it a second time.
    LogOver(const LogOver&) = delete;
    LogOver& operator=(const LogOver&) = delete;

    imagemgm::IMultiPartFile* file() { return m_file; }
    VhdxTransactionLog& log() { return m_log; }
    HeaderManager& headers() { return m_headers; }

    api::Result opened = api::kErrInvalid;
    api::Result init = api::kErrInvalid;

private:
    imagemgm::IMultiPartFile* m_file = nullptr;
    // The log is declared after the header manager and therefore destroyed before it, so the
    // headers it was given a pointer to outlive it.
    HeaderManager m_headers;
    VhdxTransactionLog m_log;
};

class VhdxLogTest : public ::testing::Test {
protected:
    std::string Path(const std::string& name) { return m_dir / name; }

    // gtest builds a new fixture for each test, so image names need to differ only within one
    // test.
    EngineServices m_env;
    TempDir m_dir;
};

// ---- one entry -------------------------------------------------------------------

lw::Entry SampleEntry() {
    lw::Entry e;
    e.sequence = 0x100000002ull;  // both halves of the data sectors' number count
    // Any multiple of 4096 will do here, since the entry is checked by itself and not as part of a
    // sequence. The value 12288 is there to be read back.
    e.tail = 3 * kSec;
    e.logGuid = GuidOf(0x5A);
    e.flushedFileOffset = 4 * kMiB;
    e.lastFileOffset = 4 * kMiB;
    // The entry takes three sectors: the 64-byte header and three descriptors of 32 bytes make 160
    // bytes, padded to one sector, and then come two data sectors. The zero descriptor in the
    // middle has no data sector, so the sector at 8192 belongs to the third descriptor. The
    // validation cases rely on these places.
    e.descriptors = {DataAt(2 * kMiB, 1), ZeroAt(3 * kMiB, 2 * kSec), DataAt(2 * kMiB + kSec, 2)};
    return e;
}

// Each case changes one thing in a sound entry and states whether the entry still counts as valid.
TEST(VhdxLogEntryTest, ValidationTakesEveryRuleOfTheLayout) {
    // Data sectors start at 4096; descriptors at 64 + 32 i.
    struct Case {
        const char* name;
        std::function<void(std::string&)> change;
        // With the checksum recomputed, a refusal must come from the rule the case names. Left
        // alone, the checksum itself is what has to catch the change, as for a flipped data byte.
        bool restamp;
        bool valid;
    };
    // Worked numbers behind some cases: the sequence number 0x100000002 is split into a high half
    // 1 at byte 4 of a data sector and a low half 2 at byte 4092, and both must match the header.
    // A descriptor count of 0xFFFFFFFF times 32 plus 64 comes to only 32 in 32-bit arithmetic, so
    // the size must be computed wider. A count of 2 needs two sectors while the length says three.
    // The last two cases change fields that validation leaves alone.
    const Case cases[] = {
        {"as written", [](std::string&) {}, false, true},
        {"one bit of the checksum", [](std::string& s) { s[4] ^= 1; }, false, false},
        {"one data byte, checksum kept", [](std::string& s) { s[kSec + 100] ^= 1; }, false, false},
        {"entry length one sector short of the buffer",
         [](std::string& s) { SetLe(s, 8, 4, Le(s, 8, 4) - kSec); }, true, false},
        {"entry and buffer one sector longer than the descriptors take",
         [](std::string& s) {
             // Buffer and length field grow together to four sectors, so they agree with each
             // other; only the rule that the descriptors account for the exact length, here three
             // sectors, can refuse this.
             s.append(kSec, '\0');
             SetLe(s, 8, 4, s.size());
         },
         true, false},
        {"low half of a data sector's sequence number",
         [](std::string& s) { SetLe(s, 2 * kSec + 4092, 4, 3); }, true, false},
        {"high half of a data sector's sequence number",
         [](std::string& s) { SetLe(s, kSec + 4, 4, 0); }, true, false},
        {"data sector signature", [](std::string& s) { s[kSec] = 'D'; }, true, false},
        {"unknown descriptor signature", [](std::string& s) { s.replace(64 + 32, 4, "zerO"); },
         true, false},
        {"descriptor count reaching past the entry",
         [](std::string& s) { SetLe(s, 24, 4, 0xFFFFFFFF); }, true, false},
        {"one descriptor fewer than the data sectors", [](std::string& s) { SetLe(s, 24, 4, 2); },
         true, false},
        {"tail not a multiple of 4096", [](std::string& s) { SetLe(s, 12, 4, 100); }, true, false},
        {"descriptor offset not a multiple of 4096",
         [](std::string& s) { SetLe(s, 64 + 16, 8, 2 * kMiB + 512); }, true, false},
        {"zero length not a multiple of 4096",
         [](std::string& s) { SetLe(s, 64 + 32 + 8, 8, 1000); }, true, false},
        {"entry signature", [](std::string& s) { s[0] = 'L'; }, true, false},
        {"a descriptor's own sequence number", [](std::string& s) { SetLe(s, 64 + 24, 8, 9); },
         true, true},
        {"the reserved field", [](std::string& s) { SetLe(s, 28, 4, 7); }, true, true},
    };
    for (const Case& c : cases) {
        // Built anew for each case, so no change carries over into the next.
        std::string s = lw::BuildEntry(SampleEntry());
        ASSERT_EQ(s.size(), 3u * kSec);
        c.change(s);
        if (c.restamp) {
            Restamp(s);
        }
        EXPECT_EQ(LogEntryIterator::ValidateNativeLogEntry(s.data(), s.size()), c.valid) << c.name;
    }
    EXPECT_FALSE(LogEntryIterator::ValidateNativeLogEntry(nullptr, 3 * kSec));
    const std::string s = lw::BuildEntry(SampleEntry());
    // One byte less than the 64-byte entry header: the size has to be checked before any field is
    // read.
    EXPECT_FALSE(LogEntryIterator::ValidateNativeLogEntry(s.data(), 63));
    // The entry is intact here and its buffer is short, the counterpart of the case whose length
    // field is short.
    EXPECT_FALSE(LogEntryIterator::ValidateNativeLogEntry(s.data(), s.size() - kSec));
}

TEST(VhdxLogListTest, AppendRefusesWhatNoEntryCanHoldAndKeepsOrder) {
    EngineServices env;
    {
        LogDescriptorsListInternal list(env.mm, env.log);
        std::string sector = Pattern(kSec, 3);
        auto* bytes = reinterpret_cast<uint8_t*>(sector.data());
        struct Case {
            const char* name;
            DescriptorInfoInternal d;
        };
        // Each descriptor breaks a single rule and is otherwise acceptable, so a refusal can be
        // traced to that rule. The kind 7 is neither data nor zero.
        const Case refused[] = {
            {"data offset not a multiple of 4096", {kLogDescData, 512, 0, bytes}},
            {"data without a sector", {kLogDescData, kSec, 0, nullptr}},
            {"zero length not a multiple of 4096", {kLogDescZero, kSec, 100, nullptr}},
            {"another kind", {7, kSec, 0, bytes}},
        };
        for (const Case& c : refused) {
            EXPECT_FALSE(list.AppendDescriptor(c.d, true)) << c.name;
        }
        // A refused append must leave nothing behind, not even an empty slot.
        EXPECT_TRUE(list.IsEmpty());
        ASSERT_TRUE(list.AppendDescriptor({kLogDescData, 2 * kSec, 0, bytes}, true));
        ASSERT_TRUE(list.AppendDescriptor({kLogDescZero, 3 * kSec, kSec, nullptr}, true));
        // The second argument chooses the end: true appends, false puts the descriptor in front.
        // That is why the sector at 4096, added last, is expected at index 0 below.
        ASSERT_TRUE(list.AppendDescriptor({kLogDescData, kSec, 0, bytes}, false));
        sector[0] ^= 1;  // the list holds copies
        ASSERT_EQ(list.GetDescriptorsCount(), 3u);
        EXPECT_EQ(list.GetDataDescriptorsCount(), 2u);
        EXPECT_EQ(list.GetDescriptorsListEntry(0)->fileOffset, kSec);
        EXPECT_EQ(list.GetDescriptorsListEntry(1)->fileOffset, 2 * kSec);
        EXPECT_EQ(list.GetDescriptorsListEntry(2)->kind, kLogDescZero);
        // An index past the end gives null, so a caller can walk the list until it gets one.
        EXPECT_EQ(list.GetDescriptorsListEntry(3), nullptr);
        EXPECT_EQ(
            std::memcmp(list.GetDescriptorsListEntry(0)->sector, Pattern(kSec, 3).data(), kSec), 0);
        // Removing index 0 moves the others down, so two are left and index 2 is now out of range.
        // The new first descriptor is the data one at 8192.
        EXPECT_TRUE(list.RemoveDescriptor(0));
        EXPECT_FALSE(list.RemoveDescriptor(2));
        EXPECT_EQ(list.GetDataDescriptorsCount(), 1u);
        EXPECT_EQ(list.GetDescriptorsListEntry(0)->fileOffset, 2 * kSec);
    }
}

TEST_F(VhdxLogTest, IteratorReadsEntriesWholeAlsoAcrossTheRegionsEnd) {
    const std::string image = Path("bare.vhdx");
    MakeBareImage(image, 4 * kMiB);
    // Matches what `MakeBareImage` wrote into the headers. The iterator is given the region
    // directly and does not need a header that names the log.
    const lw::LogRegion region{kMiB, kBareLog};
    lw::Entry e = SampleEntry();
    // Header sector at the region's last sector, data sectors at its start.
    ASSERT_EQ(lw::WriteEntry(image, region, kBareLog - kSec, e), 2 * kSec);
    imagemgm::IMultiPartFile* file = nullptr;
    ASSERT_EQ(
        imagemgm::OpenImageFileEx(m_env.mm, m_env.log, &m_env.files, image.c_str(), 0x100, &file),
        api::kOk);
    {
        // Iterator and entry live in this inner block so that they are gone before the file is
        // closed.
        LogEntryIterator it(m_env.mm, m_env.log);
        // Offset and length of a log region must be multiples of 1 MiB; being a multiple of a
        // sector is not enough.
        EXPECT_EQ(it.Init(file, kMiB + 4096, kBareLog), api::kErrInvalid);
        EXPECT_EQ(it.Init(file, kMiB, kBareLog + kSec), api::kErrInvalid);
        ASSERT_EQ(it.Init(file, kMiB, kBareLog), api::kOk);
        // Starts as true so that the false expected further down must have been written by
        // `SetPos`.
        bool valid = true;
        // Positions are multiples of 4096 from 0 up to, but not including, the region's length. So
        // 100 and the length itself are refused as arguments.
        EXPECT_EQ(it.SetPos(100, valid), api::kErrInvalid);
        EXPECT_EQ(it.SetPos(kBareLog, valid), api::kErrInvalid);
        // Finding no entry at a proper position is not a failure: the call returns kOk and says so
        // through `valid`. Position 0 holds the first data sector of the entry that wraps.
        ASSERT_EQ(it.SetPos(0, valid), api::kOk);
        EXPECT_FALSE(valid);  // the middle of the entry
        ASSERT_EQ(it.SetPos(kBareLog - kSec, valid), api::kOk);
        ASSERT_TRUE(valid);
        LogEntryInternal entry(m_env.mm, m_env.log);
        // Hands out the entry that the last move read; the position stays where it is.
        ASSERT_EQ(it.GetCachedLogEntry(entry), api::kOk);
        EXPECT_EQ(entry.sequenceNumber, e.sequence);
        EXPECT_EQ(entry.tail, e.tail);
        EXPECT_EQ(entry.flushedFileOffset, 4 * kMiB);
        EXPECT_EQ(std::memcmp(&entry.logGuid, e.logGuid.data(), 16), 0);
        ASSERT_EQ(entry.descriptors.GetDescriptorsCount(), 3u);
        const DescriptorInfoInternal* d0 = entry.descriptors.GetDescriptorsListEntry(0);
        const DescriptorInfoInternal* d1 = entry.descriptors.GetDescriptorsListEntry(1);
        const DescriptorInfoInternal* d2 = entry.descriptors.GetDescriptorsListEntry(2);
        EXPECT_EQ(d0->kind, kLogDescData);
        EXPECT_EQ(d0->fileOffset, 2 * kMiB);
        // Leading and trailing bytes come back from the descriptor.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(d0->sector), kSec), Pattern(kSec, 1));
        EXPECT_EQ(d1->kind, kLogDescZero);
        EXPECT_EQ(d1->fileOffset, 3 * kMiB);
        EXPECT_EQ(d1->zeroLength, 2 * kSec);
        // The second data sector goes with the third descriptor, because the zero descriptor
        // between them uses none.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(d2->sector), kSec), Pattern(kSec, 2));
        bool current = false;
        // `current` tells about the entry being left and `valid` about the place arrived at. From
        // 1044480 the three sectors lead to 1056768, and less the region's 1048576 that is 8192.
        ASSERT_EQ(it.Increment(current, valid), api::kOk);
        EXPECT_TRUE(current);
        EXPECT_EQ(it.GetPos(), 2 * kSec);  // past the entry, at the region's start
        EXPECT_FALSE(valid);
        // With no valid entry under the iterator there is nothing to hand out, and the entry read
        // before is not returned again.
        EXPECT_EQ(it.GetCachedLogEntry(entry), api::kErrInvalid);
    }
    file->Close();
}

TEST_F(VhdxLogTest, InitRefusesARegionNoHeaderMayName) {
    const std::string image = Path("init.vhdx");
    MakeBareImage(image, 4 * kMiB);
    imagemgm::IMultiPartFile* file = nullptr;
    ASSERT_EQ(
        imagemgm::OpenImageFileEx(m_env.mm, m_env.log, &m_env.files, image.c_str(), 0x300, &file),
        api::kOk);
    {
        HeaderManager headers(m_env.mm, m_env.log);
        ASSERT_EQ(headers.Init(file), api::kOk);
        struct Case {
            const char* name;
            uint64_t offset, length;
            api::Result expected;
        };
        // Two kinds of refusal are kept apart. A region that is misaligned or has no length is an
        // invalid argument; one that is well formed but overlaps the headers or leaves the 4 MiB
        // file means a damaged image. The offset 1 << 60 checks that the test against the file
        // size holds for huge values too.
        const Case cases[] = {
            {"offset not a multiple of 1 MiB", kMiB + kSec, kMiB, api::kErrInvalid},
            {"length not a multiple of 1 MiB", kMiB, kMiB + kSec, api::kErrInvalid},
            {"no length", kMiB, 0, api::kErrInvalid},
            {"over the headers", 0, kMiB, imagemgm::kErrDamaged},
            {"past the file's end", 3 * kMiB, 2 * kMiB, imagemgm::kErrDamaged},
            {"far past it", uint64_t{1} << 60, kMiB, imagemgm::kErrDamaged},
            {"as the headers say", kMiB, kMiB, api::kOk},
        };
        for (const Case& c : cases) {
            // A new log object for each case, so that the outcome of one `Init` cannot affect the
            // next.
            VhdxTransactionLog log(m_env.mm, m_env.log);
            EXPECT_EQ(log.Init(file, c.offset, c.length, &headers, false), c.expected) << c.name;
        }
        // Both the file and the header manager are required. After these two failed calls the
        // object must still count as not set up, which the `AddEntry` below checks.
        VhdxTransactionLog log(m_env.mm, m_env.log);
        EXPECT_EQ(log.Init(file, kMiB, kMiB, nullptr, false), api::kErrInvalid);
        EXPECT_EQ(log.Init(nullptr, kMiB, kMiB, &headers, false), api::kErrInvalid);
        LogEntryInternal entry(m_env.mm, m_env.log);
        EXPECT_EQ(log.AddEntry(entry), api::kErrInvalid);  // not set up
    }
    file->Close();
}

// ---- the active sequence ----------------------------------------------------------

struct Placed {
    // Relative to the region's start, as is `tail`, which gives the position of the oldest entry
    // that a replay from this one still needs.
    uint32_t position;
    uint64_t sequence;
    uint32_t tail;
    int data = 1;  // data descriptors
    uint8_t guid = 0x11;
    // How many bytes of the entry reach the file. The default, the largest size_t, stands for the
    // whole entry; a smaller value leaves a torn one.
    size_t keep = ~size_t{0};
    bool badDataSequence = false;
};

lw::Entry EntryOf(const Placed& p, uint64_t target) {
    lw::Entry e;
    e.sequence = p.sequence;
    e.tail = p.tail;
    e.logGuid = GuidOf(p.guid);
    e.flushedFileOffset = 4 * kMiB;
    e.lastFileOffset = 4 * kMiB;
    for (int i = 0; i < p.data; ++i) {
        // Seeds come from the sequence number, so contents differ between entries: number 3 with
        // two data descriptors uses seeds 30 and 31, at `target` and one sector after it. Up to
        // ten descriptors keep the seeds of neighbouring numbers apart.
        e.descriptors.push_back(DataAt(target + kSec * uint64_t(i), uint32_t(p.sequence * 10 + i)));
    }
    return e;
}

void Place(const std::string& image, const lw::LogRegion& region, const Placed& p,
           uint64_t target) {
    const lw::Entry e = EntryOf(p, target);
    if (!p.badDataSequence) {
        // The writer reports failure as ~0u, a value that cannot be a sector position.
        ASSERT_NE(lw::WriteEntry(image, region, p.position, e, p.keep), ~0u);
        return;
    }
    std::string bytes = lw::BuildEntry(e);
    // Changes the low half of the sequence number at the end of the first data sector and then
    // restamps, so the checksum holds and only the mismatch with the header can rule the entry
    // out. This path writes in one stretch, so the entry must not cross the region's end, and it
    // needs at least one data descriptor.
    SetLe(bytes, kSec + 4092, 4, p.sequence + 1);
    Restamp(bytes);
    PatchFile(image, region.offset + p.position, bytes);
}

TEST_F(VhdxLogTest, ActiveSequenceFollowsRunsTailsAndTheWrap) {
    constexpr uint32_t L = kBareLog;
    struct Case {
        const char* name;
        std::vector<Placed> entries;
        // Zero leaves the header without a log GUID; other values are written with `SetLogGuid`
        // after the entries are placed.
        uint8_t headerGuid;
        uint32_t count;  // 0: empty
        uint64_t first, last, lastSequence;
    };
    // An entry with one data descriptor takes two sectors, hence the steps of `2 * kSec`. A run
    // continues while the GUID matches, the numbers rise by one and each entry starts where the
    // previous one ended. Among several runs the one with the higher last number wins wherever it
    // lies: 31 beats 21, and 41 beats 6. The newest entry's tail then sets the start: with entries
    // at sectors 0, 2 and 4 and a tail at sector 2, two are active. A tail at sector 40, where the
    // run has no entry, leaves nothing active.
    const Case cases[] = {
        {"empty region", {}, 0x11, 0, 0, 0, 0},
        {"header names no log", {{0, 1, 0}}, 0, 0, 0, 0, 0},
        {"one entry", {{0, 1, 0}}, 0x11, 1, 0, 0, 1},
        {"two entries", {{0, 1, 0}, {2 * kSec, 2, 0}}, 0x11, 2, 0, 2 * kSec, 2},
        {"another GUID ends the run", {{0, 1, 0}, {2 * kSec, 2, 0, 1, 0x22}}, 0x11, 1, 0, 0, 1},
        {"a gap in the numbers starts a new run",
         {{0, 1, 0}, {2 * kSec, 3, 2 * kSec}},
         0x11,
         1,
         2 * kSec,
         2 * kSec,
         3},
        {"two candidates, the higher first",
         {{0, 30, 0}, {2 * kSec, 31, 0}, {5 * kSec, 20, 5 * kSec}, {7 * kSec, 21, 5 * kSec}},
         0x11,
         2,
         0,
         2 * kSec,
         31},
        {"two candidates, the higher last",
         {{0, 5, 0}, {2 * kSec, 6, 0}, {5 * kSec, 40, 5 * kSec}, {7 * kSec, 41, 5 * kSec}},
         0x11,
         2,
         5 * kSec,
         7 * kSec,
         41},
        {"a run across the region's end",
         {{L - 2 * kSec, 7, L - 2 * kSec}, {0, 8, L - 2 * kSec}, {2 * kSec, 9, L - 2 * kSec}},
         0x11,
         3,
         L - 2 * kSec,
         2 * kSec,
         9},
        {"an entry across the region's end",
         {{L - kSec, 3, L - kSec, 2}, {2 * kSec, 4, L - kSec}},
         0x11,
         2,
         L - kSec,
         2 * kSec,
         4},
        {"the tail skips older entries",
         {{0, 1, 0}, {2 * kSec, 2, 0}, {4 * kSec, 3, 2 * kSec}},
         0x11,
         2,
         2 * kSec,
         4 * kSec,
         3},
        {"a tail outside its run", {{0, 1, 0}, {2 * kSec, 2, 40 * kSec}}, 0x11, 0, 0, 0, 0},
        {"a torn last entry", {{0, 1, 0}, {2 * kSec, 2, 0, 1, 0x11, kSec + 100}}, 0x11, 1, 0, 0, 1},
        {"a data sector of another sequence number",
         {{0, 1, 0}, {2 * kSec, 2, 0, 1, 0x11, ~size_t{0}, true}},
         0x11,
         1,
         0,
         0,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = Path("seq.vhdx");
        // Rewrites the same file from scratch, so entries and the log GUID of the previous case
        // are gone.
        MakeBareImage(image, 4 * kMiB);
        const lw::LogRegion region{kMiB, L};
        for (const Placed& p : c.entries) {
            Place(image, region, p, 2 * kMiB);
        }
        if (c.headerGuid != 0) {
            ASSERT_TRUE(lw::SetLogGuid(image, GuidOf(c.headerGuid)));
        }
        // Opened only after the entries and the GUID are on disk, and without replay, so the
        // sequence that `Init` found is still there to be looked at.
        LogOver over(m_env, image);
        ASSERT_EQ(over.init, api::kOk);
        const LogSequence& s = over.log().GetActiveSequence();
        EXPECT_EQ(s.count, c.count);
        bool empty = false;
        EXPECT_EQ(over.log().IsLogEmpty(empty), api::kOk);
        // The two ways of asking must agree: an empty log is one whose active sequence has no
        // entries.
        EXPECT_EQ(empty, c.count == 0);
        // For an empty sequence the positions carry no meaning and are not compared.
        if (c.count != 0) {
            EXPECT_EQ(s.firstPosition, c.first);
            EXPECT_EQ(s.lastPosition, c.last);
            EXPECT_EQ(s.lastSequenceNumber, c.lastSequence);
            EXPECT_EQ(std::memcmp(&s.logGuid, GuidOf(c.headerGuid).data(), 16), 0);
        }
    }
}

// ---- replay -------------------------------------------------------------------------

TEST_F(VhdxLogTest, ReplayAppliesDescriptorsInOrderThenLetsTheLogGo) {
    const std::string image = Path("replay.vhdx");
    MakeBareImage(image, 4 * kMiB);
    // Nonzero contents under the four target sectors make both the data writes and the zeroing
    // visible.
    PatchFile(image, 2 * kMiB, Pattern(4 * kSec, 77));
    const lw::LogRegion region{kMiB, kBareLog};
    lw::Entry e;
    e.sequence = 1;
    e.logGuid = GuidOf(0x33);
    e.flushedFileOffset = 4 * kMiB;
    // 5 MiB + 10 rounds up to 6 MiB, the size expected after the replay.
    e.lastFileOffset = 5 * kMiB + 10;  // the file grows to the next MiB
    e.descriptors = {DataAt(2 * kMiB, 1), DataAt(2 * kMiB + kSec, 2),
                     ZeroAt(2 * kMiB + 2 * kSec, 2 * kSec)};
    // Two data sectors and the sector with the descriptors: the next entry belongs at 12288, right
    // after this one, or it would not continue the run.
    const uint32_t next = lw::WriteEntry(image, region, 0, e);
    lw::Entry later;
    later.sequence = 2;
    later.logGuid = e.logGuid;
    later.flushedFileOffset = 4 * kMiB;
    // This offset is smaller than the first entry's. The replay must not cut the file back to 4
    // MiB after growing it, which the size check below would show.
    later.lastFileOffset = 4 * kMiB;
    later.descriptors = {DataAt(2 * kMiB, 3)};  // the later entry wins
    lw::WriteEntry(image, region, next, later);
    ASSERT_TRUE(lw::SetLogGuid(image, e.logGuid));
    {
        LogOver over(m_env, image);
        ASSERT_EQ(over.init, api::kOk);
        ASSERT_EQ(over.log().GetActiveSequence().count, 2u);
        ASSERT_EQ(over.log().FlushToFinalDst(), api::kOk);
        bool empty = false;
        // Applying the entries and giving up the log belong together: once the bytes are in place
        // the header's log GUID is cleared and the active sequence is empty.
        EXPECT_EQ(over.log().IsLogEmpty(empty), api::kOk);
        EXPECT_TRUE(empty);
    }
    const std::string f = ReadFile(image);
    ASSERT_EQ(f.size(), 6 * kMiB);
    EXPECT_EQ(f.substr(2 * kMiB, kSec), Pattern(kSec, 3));
    EXPECT_EQ(f.substr(2 * kMiB + kSec, kSec), Pattern(kSec, 2));
    EXPECT_EQ(f.substr(2 * kMiB + 2 * kSec, 2 * kSec), std::string(2 * kSec, '\0'));
    EXPECT_EQ(lw::CurrentLogGuid(image), lw::Guid{});
    // Opening the image a second time finds nothing to replay, although the old entries still lie
    // in the region, because the header no longer names them.
    LogOver again(m_env, image);
    ASSERT_EQ(again.init, api::kOk);
    EXPECT_EQ(again.log().GetActiveSequence().count, 0u);
}

TEST_F(VhdxLogTest, ReplayRefusesEntriesThatWriteWhereNoLogMay) {
    // Each case is the second entry of a sequence whose first is sound:
    // nothing of the sequence may land.
    struct Case {
        const char* name;
        lw::Descriptor d;
        uint64_t flushed = 4 * kMiB;
        uint64_t last = 4 * kMiB;
    };
    // The image is 4 MiB with its log at [1 MiB, 2 MiB). Zeros of two sectors starting 4096 bytes
    // below 1 MiB begin outside the log and end in its first sector, so both ends of a range must
    // be checked. With a length of 1 << 62 the check of a range's end has to cope with very large
    // sums. A flushed offset of 8 MiB says that the file once was longer than it is now.
    const Case cases[] = {
        {"a header", DataAt(0x10000, 1)},
        {"a region table", ZeroAt(0x30000, kSec)},
        {"the log region", DataAt(kMiB + 64 * kSec, 1)},
        {"zeros running into the log region", ZeroAt(kMiB - kSec, 2 * kSec)},
        {"past the file's end", DataAt(64 * kMiB, 1)},
        {"zeros without bound", ZeroAt(3 * kMiB, uint64_t{1} << 62)},
        {"a file shorter than the flushed offset", DataAt(3 * kMiB, 1), 8 * kMiB},
        {"a last offset past any disk", DataAt(3 * kMiB, 1), 4 * kMiB, uint64_t{1} << 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = Path("refuse.vhdx");
        MakeBareImage(image, 4 * kMiB);
        const lw::LogRegion region{kMiB, kBareLog};
        lw::Entry first;
        first.sequence = 1;
        first.logGuid = GuidOf(0x44);
        first.flushedFileOffset = 4 * kMiB;
        first.lastFileOffset = 4 * kMiB;
        first.descriptors = {DataAt(2 * kMiB, 9)};
        lw::Entry second = first;
        second.sequence = 2;
        second.flushedFileOffset = c.flushed;
        second.lastFileOffset = c.last;
        // A harmless descriptor comes before the refused one, so a replay that checks each
        // descriptor just before applying it would leave a trace in the file.
        second.descriptors = {DataAt(2 * kMiB + kSec, 8), c.d};
        // The inner call writes the first entry and returns the position after it, where the
        // second one then goes.
        lw::WriteEntry(image, region, lw::WriteEntry(image, region, 0, first), second);
        ASSERT_TRUE(lw::SetLogGuid(image, first.logGuid));
        // Taken once the entries and the GUID are in place, so the comparison covers the headers
        // and the log region as well: a refused log stays pending.
        const std::string before = ReadFile(image);
        {
            LogOver over(m_env, image);
            ASSERT_EQ(over.init, api::kOk);
            ASSERT_EQ(over.log().GetActiveSequence().count, 2u);
            EXPECT_EQ(over.log().FlushToFinalDst(), imagemgm::kErrDamaged);
        }
        // Compared inside EXPECT_TRUE so that a failure does not print two files of 4 MiB.
        EXPECT_TRUE(ReadFile(image) == before);
    }
}

TEST_F(VhdxLogTest, AnEntryLargerThanTheLogIsRefusedBeforeAnythingIsWritten) {
    const std::string image = Path("large.vhdx");
    MakeBareImage(image, 4 * kMiB);
    const std::string before = ReadFile(image);
    {
        LogOver over(m_env, image);
        ASSERT_EQ(over.init, api::kOk);
        LogEntryInternal entry(m_env.mm, m_env.log);
        std::string sector(kSec, 'e');
        auto* bytes = reinterpret_cast<uint8_t*>(sector.data());
        // 255 data sectors and three of descriptors are more than the
        // region's 256; 254 and two fill it.
        for (uint32_t i = 0; i < 255; ++i) {
            // The header and 255 descriptors take 64 + 255 * 32 = 8224 bytes, just over two
            // sectors, so three are needed and the entry has 258. With 254 descriptors it is
            // exactly 8192 bytes, two sectors, and 256 in total.
            ASSERT_TRUE(entry.descriptors.AppendDescriptor(
                {kLogDescData, 2 * kMiB + uint64_t{i} * kSec, 0, bytes}, true));
        }
        EXPECT_EQ(over.log().AddEntry(entry), api::kErrInvalid);
        // Even the header must be unchanged: the size has to be checked before a log GUID is
        // written.
        EXPECT_TRUE(ReadFile(image) == before);
        EXPECT_TRUE(entry.descriptors.RemoveDescriptor(0));
        // The same entry object is used again, so the refusal must not have spoiled it.
        EXPECT_EQ(over.log().AddEntry(entry), api::kOk);  // exactly the region
    }
    // `AddEntry` alone does not apply the entry, and nothing here flushes, so the image is left
    // with a header that names the log.
    EXPECT_NE(lw::CurrentLogGuid(image), lw::Guid{});  // a pending log of one entry
}

// ---- logged writes --------------------------------------------------------------------

// The entry at `position` of the bare image's log region.
void ReadEntryAt(EngineServices& env, imagemgm::IMultiPartFile* file, uint64_t position,
                 LogEntryInternal& entry) {
    // Uses an iterator of its own, so it shows what is in the file and not what the log object
    // remembers. It also finds entries that were already applied, because releasing the log clears
    // the GUID in the header and leaves the region's bytes.
    LogEntryIterator it(env.mm, env.log);
    ASSERT_EQ(it.Init(file, kMiB, kBareLog), api::kOk);
    bool valid = false;
    ASSERT_EQ(it.SetPos(position, valid), api::kOk);
    ASSERT_TRUE(valid);
    ASSERT_EQ(it.GetCachedLogEntry(entry), api::kOk);
}

TEST_F(VhdxLogTest, LoggedWriteMergesPartialSectorsIntoTwoEntriesFromPositionZero) {
    const std::string image = Path("logged.vhdx");
    MakeBareImage(image, 4 * kMiB);
    PatchFile(image, 2 * kMiB, Pattern(2 * kSec, 5));
    const std::string data = "0123456789";
    {
        LogOver over(m_env, image);
        ASSERT_EQ(over.init, api::kOk);
        // The secure file works on the file and log owned by `over`, so it has to be deleted
        // before `over` goes out of scope.
        auto* secure = api::MemNew<VhdxSecureFile>(m_env.mm, m_env.mm, m_env.log);
        ASSERT_NE(secure, nullptr);
        ASSERT_EQ(secure->Init(over.file(), &over.log()), api::kOk);
        // Ten bytes at sector offset 4090: "012345" ends the first sector and "6789" begins the
        // second. The log records whole sectors, so the rest of both must be read from the file
        // and merged in.
        ASSERT_EQ(secure->WriteBytes(2 * kMiB + 4090, data.data(), data.size()), api::kOk);
        bool empty = false;
        // The write is logged, applied and released before the call returns; no pending log is
        // left for a later flush.
        EXPECT_EQ(over.log().IsLogEmpty(empty), api::kOk);
        EXPECT_TRUE(empty);
        delete secure;

        std::string after = Pattern(2 * kSec, 5);
        // What the two sectors must hold afterwards: the old pattern with the ten bytes laid over
        // it.
        after.replace(4090, data.size(), data);
        LogEntryInternal first(m_env.mm, m_env.log);
        LogEntryInternal second(m_env.mm, m_env.log);
        ReadEntryAt(m_env, over.file(), 0, first);
        // The first entry has no descriptors and takes a single sector, which puts the second at
        // 4096.
        ReadEntryAt(m_env, over.file(), kSec, second);
        EXPECT_EQ(first.sequenceNumber, 1u);
        EXPECT_EQ(first.descriptors.GetDescriptorsCount(), 0u);
        EXPECT_EQ(first.flushedFileOffset, 4 * kMiB);
        EXPECT_EQ(second.sequenceNumber, 2u);
        // The tail points back to the entry at position 0, so a replay would start there and the
        // active sequence would be both entries.
        EXPECT_EQ(second.tail, 0u);
        EXPECT_EQ(std::memcmp(&first.logGuid, &second.logGuid, 16), 0);
        EXPECT_FALSE(GuidIsZero(first.logGuid));
        ASSERT_EQ(second.descriptors.GetDescriptorsCount(), 2u);
        for (uint32_t i = 0; i < 2; ++i) {
            const DescriptorInfoInternal* d = second.descriptors.GetDescriptorsListEntry(i);
            EXPECT_EQ(d->fileOffset, 2 * kMiB + i * kSec);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(d->sector), kSec),
                      after.substr(i * kSec, kSec));
        }
        const std::string f = ReadFile(image);
        EXPECT_EQ(f.substr(2 * kMiB, 2 * kSec), after);
    }
    // Checked after everything is closed: the image on disk names no log.
    EXPECT_EQ(lw::CurrentLogGuid(image), lw::Guid{});
}

TEST_F(VhdxLogTest, LoggedFileRefusesWhatItCannotLogAndKeepsShrinkingHarmless) {
    const std::string image = Path("ops.vhdx");
    // The size of 4.5 MiB is deliberately not a multiple of 1 MiB, for the size checks further
    // down.
    MakeBareImage(image, 4 * kMiB + 512 * 1024);
    LogOver over(m_env, image);
    ASSERT_EQ(over.init, api::kOk);
    auto* secure = api::MemNew<VhdxSecureFile>(m_env.mm, m_env.mm, m_env.log);
    ASSERT_NE(secure, nullptr);
    ASSERT_EQ(secure->Init(over.file(), &over.log()), api::kOk);
    uint8_t buffer[kSec] = {};
    size_t done = 0;
    EXPECT_EQ(secure->Zero(2 * kMiB, kSec), api::kErrNotSupported);
    EXPECT_EQ(secure->Prefetch(2 * kMiB, kSec, 0), api::kErrNotSupported);
    // The long forms refuse these flags before touching the buffer, which is why null can be
    // passed here.
    EXPECT_EQ(secure->ReadBytes(2 * kMiB, nullptr, kSec, &done, 0x40000000), api::kErrNotSupported);
    EXPECT_EQ(secure->WriteBytes(2 * kMiB, nullptr, kSec, &done, 0x80000000),
              api::kErrNotSupported);
    // With flags 0 the long forms are the logged ones, telling what moved.
    std::memset(buffer, 0x42, sizeof buffer);
    EXPECT_EQ(secure->WriteBytes(3 * kMiB, buffer, 100, &done, 0), api::kOk);
    EXPECT_EQ(done, 100u);
    // Cleared so that the 0x42 found below must have come from the file and not from the fill
    // before the write.
    std::memset(buffer, 0, sizeof buffer);
    EXPECT_EQ(secure->ReadBytes(3 * kMiB, buffer, 100, &done, 0), api::kOk);
    EXPECT_EQ(done, 100u);
    EXPECT_EQ(buffer[99], 0x42);
    EXPECT_EQ(secure->GetFileInfo(nullptr), api::kErrNotSupported);
    EXPECT_EQ(secure->WriteBytes(kMiB + kSec, buffer, kSec), api::kErrInvalid);
    // Twenty bytes from 10 below 2 MiB start in the log region's last sector and end outside it.
    // An overlap of any size is refused, not only a write that lies within the region.
    EXPECT_EQ(secure->WriteBytes(2 * kMiB - 10, buffer, 20), api::kErrInvalid);
    // Smaller sizes change nothing, also one whose MiB lies past the end.
    uint64_t size = 0;
    // Rounded up, 4 MiB + 100 KiB would be 5 MiB, more than the file's 4.5 MiB. The request must
    // be compared with the current size before rounding, or a call meant to shrink would make the
    // file grow.
    EXPECT_EQ(secure->SetSize(4 * kMiB + 100 * 1024), api::kOk);
    EXPECT_EQ(secure->SetSize(kMiB), api::kOk);
    EXPECT_EQ(secure->GetSize(&size), api::kOk);
    EXPECT_EQ(size, 4 * kMiB + 512 * 1024);
    bool empty = false;
    EXPECT_EQ(over.log().IsLogEmpty(empty), api::kOk);
    EXPECT_TRUE(empty);
    // Growing rounds up to a whole MiB: one byte over 5 MiB gives 6 MiB.
    EXPECT_EQ(secure->SetSize(5 * kMiB + 1), api::kOk);
    EXPECT_EQ(secure->GetSize(&size), api::kOk);
    EXPECT_EQ(size, 6 * kMiB);
    // Below 1 MiB the write goes to the file directly.
    EXPECT_EQ(secure->WriteBytes(0x50000, "abc", 3), api::kOk);
    EXPECT_EQ(secure->ReadBytes(0x50000, buffer, 3), api::kOk);
    EXPECT_EQ(std::memcmp(buffer, "abc", 3), 0);
    delete secure;
    EXPECT_EQ(lw::CurrentLogGuid(image), lw::Guid{});
}

TEST_F(VhdxLogTest, WriteLargerThanTheLogLandsInCommittedPieces) {
    const std::string image = Path("big.vhdx");
    MakeBareImage(image, 8 * kMiB);
    // From offset 7 within a sector, 3 MiB + 1000 bytes touch 769 sectors. The 1 MiB log holds at
    // most 254 data sectors in an entry, so the write needs at least four rounds, each applied
    // before its space in the log is used again. Both ends fall inside sectors and must be merged
    // with the old contents.
    const std::string data = Pattern(3 * kMiB + 1000, 21);
    {
        LogOver over(m_env, image);
        ASSERT_EQ(over.init, api::kOk);
        auto* secure = api::MemNew<VhdxSecureFile>(m_env.mm, m_env.mm, m_env.log);
        ASSERT_NE(secure, nullptr);
        ASSERT_EQ(secure->Init(over.file(), &over.log()), api::kOk);
        EXPECT_EQ(secure->WriteBytes(2 * kMiB + 7, data.data(), data.size()), api::kOk);
        delete secure;
    }
    EXPECT_TRUE(ReadFile(image).substr(2 * kMiB + 7, data.size()) == data);
}

// ---- against qemu-img ------------------------------------------------------------------

// The file offset of payload block `block` of a qemu-made image (block
// size 1 MiB, so the BAT has no bitmap entry before index 4096).
uint64_t PayloadOffset(const std::string& image, uint64_t block) {
    const std::string f = ReadFile(image);
    static const uint8_t kBatGuid[16] = {0x66, 0x77, 0xC2, 0x2D, 0x23, 0xF6, 0x00, 0x42,
                                         0x9D, 0x64, 0x11, 0x5E, 0x9B, 0xFD, 0x4A, 0x08};
    // The region table at 0x30000 has its entry count at byte 8 and then, from byte 16, entries of
    // 32 bytes: a GUID, then the region's file offset.
    const uint64_t count = Le(f, 0x30008, 4);
    // No more than 2047 entries of 32 bytes fit after the 16-byte header of a 64 KiB table, so a
    // wrong count cannot lead the search out of it.
    for (uint64_t i = 0; i < count && i < 2047; ++i) {
        const size_t at = 0x30000 + 16 + 32 * i;
        if (std::memcmp(f.data() + at, kBatGuid, 16) == 0) {
            // A BAT entry has the block's state in its low bits and the file offset in MiB from
            // bit 20 up. The shift drops the state: an entry of 0x600006 gives 6, so 6 MiB.
            return (Le(f, Le(f, at + 16, 8) + 8 * block, 8) >> 20) * kMiB;
        }
    }
    // Zero means that the BAT was not found. It cannot be mistaken for a payload block, and the
    // callers that place entries demand at least 2 MiB.
    return 0;
}

struct QemuCase {
    const char* name;
    uint32_t logSize;  // MiB
    // Entries at positions of the log region; descriptors at offsets from
    // the first payload block, which qemu-io filled with 0x11.
    std::function<void(const std::string& image, const lw::LogRegion& region, uint64_t payload,
                       uint64_t fileSize)>
        place;
    // The first 64 KiB of the disk after the replay.
    std::function<void(std::string& disk)> expect;
    // Added to the size before the replay, so it is the growth and not the total: 1 MiB in the
    // first case and 0 in the others.
    uint64_t grownTo = 0;  // the file size after our replay, when it changes
};

lw::Entry QemuEntry(uint64_t sequence, uint32_t tail, uint64_t fileSize,
                    std::vector<lw::Descriptor> descriptors) {
    lw::Entry e;
    e.sequence = sequence;
    e.tail = tail;
    // The same GUID is written to the header after the entries are placed; with another one here
    // no entry would be active.
    e.logGuid = GuidOf(0x6B);
    e.flushedFileOffset = fileSize;
    e.lastFileOffset = fileSize;
    e.descriptors = std::move(descriptors);
    return e;
}

TEST_F(VhdxLogTest, PendingLogsReplayAsQemuImgReplaysThem) {
    ORV_REQUIRE_TOOL("qemu-img", "qemu-io");
    const QemuCase cases[] = {
        {"data and zero descriptors, the file grown", 1,
         [](const std::string& image, const lw::LogRegion& r, uint64_t p, uint64_t size) {
             // Sectors 1 and 4 of the payload are left out, so they must keep their 0x11 and show
             // that nothing spills over.
             lw::Entry e =
                 QemuEntry(1, 0, size,
                           {DataAt(p, 1), ZeroAt(p + 2 * kSec, 2 * kSec), DataAt(p + 5 * kSec, 2)});
             // One MiB past the current end, which makes the replay grow the file; the expected
             // size follows from it.
             e.lastFileOffset = size + kMiB;
             lw::WriteEntry(image, r, 0, e);
         },
         [](std::string& d) {
             d.replace(0, kSec, Pattern(kSec, 1));
             d.replace(2 * kSec, 2 * kSec, std::string(2 * kSec, '\0'));
             d.replace(5 * kSec, kSec, Pattern(kSec, 2));
         },
         kMiB},
        {"a sequence across the region's end", 4,
         [](const std::string& image, const lw::LogRegion& r, uint64_t p, uint64_t size) {
             // The last two sectors of the region. The first entry fills them exactly and the
             // second starts at 0; the tails of the three entries point back here.
             const uint32_t t = r.length - 2 * kSec;
             lw::WriteEntry(image, r, t, QemuEntry(7, t, size, {DataAt(p, 3)}));
             // Writes the same sector as entry 7, so the result shows whether entries are applied
             // in the order of their numbers or of their positions, in which 8 comes first.
             lw::WriteEntry(image, r, 0, QemuEntry(8, t, size, {DataAt(p, 4)}));
             lw::WriteEntry(image, r, 2 * kSec, QemuEntry(9, t, size, {DataAt(p + kSec, 5)}));
         },
         [](std::string& d) {
             d.replace(0, kSec, Pattern(kSec, 4));
             d.replace(kSec, kSec, Pattern(kSec, 5));
         }},
        {"two interleaved candidates", 1,
         [](const std::string& image, const lw::LogRegion& r, uint64_t p, uint64_t size) {
             lw::WriteEntry(image, r, 0, QemuEntry(5, 0, size, {DataAt(p, 9)}));
             // The older run writes the second sector and the newer one does not. That sector must
             // stay 0x11, which would fail if the runs were mixed.
             lw::WriteEntry(image, r, 2 * kSec, QemuEntry(6, 0, size, {DataAt(p + kSec, 10)}));
             lw::WriteEntry(image, r, 5 * kSec, QemuEntry(40, 5 * kSec, size, {DataAt(p, 11)}));
             lw::WriteEntry(image, r, 7 * kSec,
                            QemuEntry(41, 5 * kSec, size, {DataAt(p + 2 * kSec, 12)}));
         },
         [](std::string& d) {
             d.replace(0, kSec, Pattern(kSec, 11));
             d.replace(2 * kSec, kSec, Pattern(kSec, 12));
         }},
        {"a torn last entry", 1,
         [](const std::string& image, const lw::LogRegion& r, uint64_t p, uint64_t size) {
             lw::WriteEntry(image, r, 0, QemuEntry(1, 0, size, {DataAt(p, 13)}));
             // Of the 8192 bytes only 6096 are written: the descriptors are complete and the data
             // sector is not. The run must end with entry 1, and the second sector keeps its 0x11.
             lw::WriteEntry(image, r, 2 * kSec, QemuEntry(2, 0, size, {DataAt(p + kSec, 14)}),
                            kSec + 2000);
         },
         [](std::string& d) { d.replace(0, kSec, Pattern(kSec, 13)); }},
        // What lies before the tail was applied already (it is in the file):
        // replaying it again, as qemu does, or not, as the tail says, must
        // come to the same.
        {"a tail that skips older entries", 1,
         [](const std::string& image, const lw::LogRegion& r, uint64_t p, uint64_t size) {
             PatchFile(image, p, Pattern(kSec, 15));
             lw::WriteEntry(image, r, 0, QemuEntry(1, 0, size, {DataAt(p, 15)}));
             lw::WriteEntry(image, r, 2 * kSec,
                            QemuEntry(2, 0, size, {DataAt(p, 16), DataAt(p + kSec, 17)}));
             // The three entries lie at sectors 0, 2 and 5, since the second has two data sectors.
             // The tail names sector 2, so entry 1 is no longer part of the active sequence.
             lw::WriteEntry(image, r, 5 * kSec,
                            QemuEntry(3, 2 * kSec, size, {DataAt(p + 2 * kSec, 18)}));
         },
         [](std::string& d) {
             d.replace(0, kSec, Pattern(kSec, 16));
             d.replace(kSec, kSec, Pattern(kSec, 17));
             d.replace(2 * kSec, kSec, Pattern(kSec, 18));
         }},
    };
    std::string out;
    for (uint32_t logSize : {1u, 4u}) {
        const std::string base = Path("base" + std::to_string(logSize) + ".vhdx");
        ASSERT_EQ(RunShell("qemu-img create -f vhdx -o block_size=1M,log_size=" +
                               std::to_string(logSize) + "M " + Quote(base) + " 8M",
                           &out),
                  0)
            << out;
        // Writing the first two blocks allocates them, so the BAT has a payload offset for the
        // cases to aim at.
        ASSERT_EQ(RunShell("qemu-io -f vhdx -c 'write -P 0x11 0 2M' " + Quote(base), &out), 0)
            << out;
    }
    for (const QemuCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string a = Path("a.vhdx");
        const std::string b = Path("b.vhdx");
        ASSERT_EQ(RunShell("cp " + Quote(Path("base" + std::to_string(c.logSize) + ".vhdx")) + " " +
                           Quote(a)),
                  0);
        lw::LogRegion region;
        ASSERT_TRUE(lw::LogRegionOf(a, &region));
        // Confirms that qemu-img used the requested log size, on which the wrap positions depend.
        ASSERT_EQ(region.length, c.logSize * kMiB);
        const uint64_t payload = PayloadOffset(a, 0);
        ASSERT_GE(payload, 2 * kMiB);
        const uint64_t size = ReadFile(a).size();
        c.place(a, region, payload, size);
        ASSERT_TRUE(lw::SetLogGuid(a, GuidOf(0x6B)));
        // The copy is made after the entries and the GUID are in place, so both replays start from
        // the same bytes.
        ASSERT_EQ(RunShell("cp " + Quote(a) + " " + Quote(b)), 0);

        // With `-r all` qemu-img replays the pending log of `a`; this is the reference for our
        // replay of `b`.
        ASSERT_EQ(RunShell("qemu-img check -r all -f vhdx " + Quote(a), &out), 0) << out;
        {
            LogOver over(m_env, b, nullptr, true);  // replayed by Init
            ASSERT_EQ(over.init, api::kOk);
            EXPECT_EQ(over.log().GetActiveSequence().count, 0u);
        }
        EXPECT_EQ(lw::CurrentLogGuid(b), lw::Guid{});
        EXPECT_EQ(RunShell("qemu-img compare -f vhdx -F vhdx " + Quote(a) + " " + Quote(b), &out),
                  0)
            << out;
        EXPECT_EQ(RunShell("qemu-img check -f vhdx " + Quote(b), &out), 0) << out;
        EXPECT_EQ(ReadFile(b).size(), size + c.grownTo);
        ASSERT_EQ(
            RunShell("qemu-img convert -f vhdx -O raw " + Quote(b) + " " + Quote(Path("b.raw"))),
            0);
        // Agreement with qemu-img alone could not show a case in which neither replay applied the
        // log, so the disk is also held against contents worked out by hand, starting from the
        // 0x11 fill.
        std::string expected(64 * 1024, '\x11');
        c.expect(expected);
        EXPECT_TRUE(ReadFile(Path("b.raw")).substr(0, expected.size()) == expected);
    }
}

// A logged write in a child process whose file ends after its k-th write,
// for every k: replaying what is left gives the old bytes or the new ones,
// never a mix, agrees with qemu-img's replay and passes its check.
TEST_F(VhdxLogTest, LoggedWriteCutAtEveryWriteReplaysToOldOrNew) {
    ORV_REQUIRE_TOOL("qemu-img", "qemu-io");
    std::string out;
    const std::string base = Path("cutbase.vhdx");
    ASSERT_EQ(RunShell("qemu-img create -f vhdx -o block_size=1M " + Quote(base) + " 8M", &out), 0)
        << out;
    ASSERT_EQ(RunShell("qemu-io -f vhdx -c 'write -P 0x11 0 2M' " + Quote(base), &out), 0) << out;
    // The offset of 1000 makes the write start in the middle of a sector; with its 13288 bytes it
    // ends at 14288, so it touches four sectors and the first and last are partial.
    const uint64_t at = PayloadOffset(base, 0) + 1000;
    const std::string data = Pattern(3 * kSec + 1000, 31);
    const std::string before(data.size(), '\x11');
    const std::string image = Path("cut.vhdx");
    int finished = 0;
    // The loop ends with the first k that the write does not reach, so each earlier k was a real
    // cut. If 64 were not enough, `finished` would stay 0 and the last check would fail.
    for (int k = 1; k < 64 && finished == 0; ++k) {
        SCOPED_TRACE("cut after write " + std::to_string(k));
        ASSERT_EQ(RunShell("cp " + Quote(base) + " " + Quote(image)), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int writes = 0;
            core::HostFileIoOptions options;
            // Runs after each write to the file has been made. Ending the process here keeps the
            // first k writes in the file and loses whatever would have followed. `_exit` runs no
            // destructors, so nothing is tidied up on the way out.
            options.afterWrite = [&writes, k](uint64_t, size_t) {
                if (++writes == k) {
                    ::_exit(99);
                }
            };
            core::HostFileIo files(options);
            LogOver over(m_env, image, &files);
            auto* secure = api::MemNew<VhdxSecureFile>(m_env.mm, m_env.mm, nullptr);
            // The child reports through its exit status: 2 for a failed set-up, 3 for a failed
            // write, 99 for a cut and 0 for a finished write. The parent accepts only the last
            // two. It leaves through `_exit` even on success, so it does not return into the test
            // runner and the file holds just what `WriteBytes` left.
            if (over.init != api::kOk || secure == nullptr ||
                secure->Init(over.file(), &over.log()) != api::kOk) {
                ::_exit(2);
            }
            ::_exit(secure->WriteBytes(at, data.data(), data.size()) == api::kOk ? 0 : 3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        const int rc = WEXITSTATUS(status);
        ASSERT_TRUE(rc == 0 || rc == 99) << rc;
        // Ends the loop only after this round; the uncut image still goes through the checks
        // below.
        if (rc == 0) {
            finished = k;
        }
        const std::string theirs = Path("theirs.vhdx");
        ASSERT_EQ(RunShell("cp " + Quote(image) + " " + Quote(theirs)), 0);
        ASSERT_EQ(RunShell("qemu-img check -r all -f vhdx " + Quote(theirs), &out), 0) << out;
        {
            LogOver over(m_env, image);
            ASSERT_EQ(over.init, api::kOk);
            // Some cuts fall before the log is pending or after it was released, so the flush has
            // to succeed on an empty log too.
            ASSERT_EQ(over.log().FlushToFinalDst(), api::kOk);
        }
        const std::string got = ReadFile(image).substr(at, data.size());
        ASSERT_TRUE(got == before || got == data);
        if (rc == 0) {
            // Once the write has reported success the old bytes are no longer an acceptable
            // result.
            EXPECT_TRUE(got == data);
        }
        EXPECT_EQ(RunShell("qemu-img compare -f vhdx -F vhdx " + Quote(theirs) + " " + Quote(image),
                           &out),
                  0)
            << out;
        EXPECT_EQ(RunShell("qemu-img check -f vhdx " + Quote(image), &out), 0) << out;
    }
    // Headers, two entries, four sectors, headers: the sweep saw them all.
    EXPECT_GE(finished, 8);
}

// One change a traced program made to a file: a write of `data` at
// `offset`, or (truncate) the file cut or grown to `offset` bytes.
struct FileChange {
    bool truncate = false;
    uint64_t offset = 0;
    std::string data;
};

// The bytes of a string strace printed with -xx ("\x68\x65..."), from the
// quote at `at`, which moves past the closing one.
bool TakeHexString(const std::string& text, size_t& at, std::string& bytes) {
    // Appends to `bytes` and does not clear it, which lets a pwritev's pieces be joined by calling
    // this once for each. On false, `at` and `bytes` may already have advanced, so the caller must
    // give up on the line.
    if (at >= text.size() || text[at] != '"') {
        return false;
    }
    ++at;
    // One byte takes four characters, and the bound keeps all four inside the text. The loop stops
    // at the first thing that is not an escape, which then has to be the closing quote.
    for (; at + 3 < text.size() && text[at] == '\\' && text[at + 1] == 'x'; at += 4) {
        bytes.push_back(char(std::stoi(text.substr(at + 2, 2), nullptr, 16)));
    }
    if (at >= text.size() || text[at] != '"') {
        return false;
    }
    ++at;
    return true;
}

// The number after `at` (skipping ", " and spaces); `at` moves past it.
bool TakeNumber(const std::string& text, size_t& at, int64_t& value) {
    while (at < text.size() && (text[at] == ',' || text[at] == ' ')) {
        ++at;
    }
    size_t used = 0;
    try {
        // Reads a sign and decimal digits and stops at the next other character, with `used`
        // telling how far it got; "10) = 2" gives 10. It throws when there is no number or when it
        // is too large, and both become a plain false.
        value = std::stoll(text.substr(at), &used);
    } catch (const std::exception&) {
        return false;
    }
    at += used;
    return true;
}

// The changes of a `strace -f -qq -xx -s BIG -e trace=pwrite64,pwritev,
// ftruncate,fallocate -P FILE` log, in the order the calls ended (so every
// prefix is a state the file went through); false with the reason on a
// line it cannot read. Calls that failed changed nothing.
bool ReadFileChanges(const std::string& log, std::vector<FileChange>& changes, std::string& why) {
    std::map<std::string, std::string> started;  // by thread: a call that did not end yet
    size_t from = 0;
    while (from < log.size()) {
        size_t end = log.find('\n', from);
        if (end == std::string::npos) {
            end = log.size();
        }
        std::string line = log.substr(from, end - from);
        from = end + 1;
        // The first space ends the thread id. Lines without one carry no call and are skipped.
        const size_t space = line.find(' ');
        if (line.empty() || space == std::string::npos) {
            continue;
        }
        // The thread's id, padded to a width with spaces.
        const std::string thread = line.substr(0, space);
        const size_t callAt = line.find_first_not_of(' ', space);
        std::string call = callAt == std::string::npos ? std::string() : line.substr(callAt);
        const std::string unfinished = " <unfinished ...>";
        // The length is compared first so that the subtraction for the start of the suffix cannot
        // wrap around.
        if (call.size() > unfinished.size() &&
            call.compare(call.size() - unfinished.size(), unfinished.size(), unfinished) == 0) {
            // Kept without the suffix, so that the rest of the call can be joined on directly when
            // it resumes. A thread has at most one call under way, so its id is enough as the key.
            started[thread] = call.substr(0, call.size() - unfinished.size());
            continue;
        }
        if (call.rfind("<... ", 0) == 0) {
            const size_t resumed = call.find(" resumed>");
            if (resumed == std::string::npos || !started.count(thread)) {
                why = "a resumed call that never started: " + line.substr(0, 80);
                return false;
            }
            // The 9 is the length of " resumed>". A stored `pwrite64(4, "...", 3, 20` and the rest
            // `) = 2` become one ordinary call, which is then handled at the place where it ended
            // and not where it began.
            call = started[thread] + call.substr(resumed + 9);
            // What is left in the map at the end are calls that never returned, which the check
            // after the loop relies on.
            started.erase(thread);
        }
        // NAME(ARGS) = RESULT, with spaces before the " = " of short calls.
        const size_t open = call.find('(');
        // Searched from the end, so the result is found behind the arguments. The `iov_len=1` of a
        // vector does not match, having no spaces around its sign.
        const size_t equals = call.rfind(" = ");
        const size_t result =
            equals == std::string::npos ? equals : call.find_last_not_of(' ', equals);
        // The last character before the padding and the equals sign must be the closing bracket;
        // otherwise the line is something other than a completed call.
        if (open == std::string::npos || result == std::string::npos || call[result] != ')') {
            why = "not a call: " + line.substr(0, 80);
            return false;
        }
        const std::string name = call.substr(0, open);
        int64_t returned = 0;
        size_t at = equals + 3;
        if (!TakeNumber(call, at, returned)) {
            why = "no result: " + line.substr(0, 80);
            return false;
        }
        // Skipped before the name and the arguments are looked at, so a failed fallocate does not
        // stop the reading either.
        if (returned < 0) {
            continue;
        }
        // Steps over the first argument, the file descriptor. The trace is limited to one file, so
        // it need not be told apart.
        at = call.find(", ", open);
        if (at == std::string::npos) {
            why = "no arguments: " + line.substr(0, 80);
            return false;
        }
        at += 2;
        FileChange change;
        int64_t number = 0;
        if (name == "ftruncate") {
            change.truncate = true;
            if (!TakeNumber(call, at, number)) {
                why = "no length: " + line.substr(0, 80);
                return false;
            }
        } else if (name == "pwrite64") {
            int64_t count = 0;
            // The count argument must equal the number of bytes decoded. A string that strace cut
            // short is followed by "...", on which `TakeNumber` fails, so an incomplete write is
            // never taken for a whole one.
            if (!TakeHexString(call, at, change.data) || !TakeNumber(call, at, count) ||
                !TakeNumber(call, at, number) || count != int64_t(change.data.size())) {
                why = "a write not printed whole: " + line.substr(0, 80);
                return false;
            }
        } else if (name == "pwritev") {
            // [{iov_base="...", iov_len=N}, ...], count, offset
            const std::string base = "iov_base=";
            // Each piece is appended to the same data, as the call writes them one after the other
            // from a single offset. The bound `next < result` keeps the search within the
            // arguments.
            for (size_t next = call.find(base, at); next != std::string::npos && next < result;
                 next = call.find(base, at)) {
                at = next + base.size();
                if (!TakeHexString(call, at, change.data)) {
                    why = "a vector not printed whole: " + line.substr(0, 80);
                    return false;
                }
            }
            at = call.find("], ", at);
            int64_t count = 0;
            // The increment steps from the bracket to the comma, which `TakeNumber` then skips.
            // The count of pieces is read only to get to the offset behind it.
            if (at == std::string::npos || !TakeNumber(call, ++at, count) ||
                !TakeNumber(call, at, number)) {
                why = "no offset: " + line.substr(0, 80);
                return false;
            }
        } else {
            // A successful call of another kind, such as fallocate, has changed the file in a way
            // that cannot be repeated here. Leaving it out would give wrong states, so the reading
            // fails instead.
            why = "a change this replay does not make: " + line.substr(0, 80);
            return false;
        }
        change.offset = uint64_t(number);
        // Only the bytes that the kernel accepted are kept: a result of 2 for three bytes leaves
        // the first two.
        if (!change.truncate && uint64_t(returned) < change.data.size()) {
            change.data.resize(size_t(returned));  // a short write
        }
        changes.push_back(std::move(change));
    }
    if (!started.empty()) {
        why = "a call that never ended";
        return false;
    }
    return true;
}

// Makes `changes` on the file at `path`.
bool MakeChanges(const std::string& path, const std::vector<FileChange>& changes) {
    // Opened without creating or truncating, since the changes are meant for an existing copy of
    // the base image.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = true;
    for (const FileChange& c : changes) {
        // After the first failure `ok` stops the remaining changes, so none is applied on top of a
        // missing one. A short write also counts as a failure.
        ok = ok && (c.truncate ? ::ftruncate(fd, off_t(c.offset)) == 0
                               : ::pwrite(fd, c.data.data(), c.data.size(), off_t(c.offset)) ==
                                     ssize_t(c.data.size()));
    }
    // `close` stands first in the expression so that the descriptor is released even when a change
    // failed.
    return ::close(fd) == 0 && ok;
}

// The record reader above, on the shapes strace gives under load too: calls
// split by another thread's, padded thread ids, failed and short calls.
TEST(StraceFileChanges, ReadInTheOrderTheCallsEnded) {
    const std::string log =
        "812   pwrite64(4, \"\\x61\\x62\", 2, 10) = 2\n"
        "12345 pwrite64(4, \"\\x63\\x64\\x65\", 3, 20 <unfinished ...>\n"
        "812   ftruncate(4, 4096)                = 0\n"
        "12345 <... pwrite64 resumed>)            = 2\n"
        "812   pwritev(4, [{iov_base=\"\\x66\", iov_len=1}, {iov_base=\"\\x67\", "
        "iov_len=1}], 2, 30) = 2\n"
        "812   pwrite64(4, \"\\x68\", 1, 40) = -1 ENOSPC (No space left on device)\n";
    std::vector<FileChange> changes;
    std::string why;
    ASSERT_TRUE(ReadFileChanges(log, changes, why)) << why;
    // Five calls were made; the one that failed with ENOSPC leaves no change.
    ASSERT_EQ(changes.size(), 4u);
    EXPECT_EQ(changes[0].data, "ab");
    EXPECT_EQ(changes[0].offset, 10u);
    EXPECT_TRUE(changes[1].truncate) << "it ended before the split write";
    EXPECT_EQ(changes[1].offset, 4096u);
    EXPECT_EQ(changes[2].data, "cd") << "two of its three bytes written";
    EXPECT_EQ(changes[2].offset, 20u);
    EXPECT_EQ(changes[3].data, "fg");
    EXPECT_EQ(changes[3].offset, 30u);

    for (const char* bad : {
             "9 fallocate(4, 0, 0, 4096) = 0\n",                  // not replayed
             "9 pwrite64(4, \"\\x61\"..., 2, 0) = 2\n",           // cut short
             "9 pwrite64(4, \"\\x61\", 1, 0 <unfinished ...>\n",  // never ended
             "9 <... pwrite64 resumed>) = 1\n",                   // never started
         }) {
        SCOPED_TRACE(bad);
        // The reader appends to the vector and does not empty it.
        changes.clear();
        EXPECT_FALSE(ReadFileChanges(bad, changes, why));
    }
}

// Logs qemu writes itself: the file changes of qemu-io's block-allocating
// writes are recorded (strace), and the image is rebuilt as a kill at each
// file write would leave it: the base with every change before that write.
// Where such a cut leaves a pending log, our replay and qemu-img's must
// agree. (Killing qemu-io at its k-th write is no sweep: strace counts the
// calls per thread, and qemu's I/O threads share them as the load falls.)
TEST_F(VhdxLogTest, LogsQemuLeavesReplayAsQemuImgReplaysThem) {
    ORV_REQUIRE_TOOL("qemu-img", "qemu-io", "strace");
    std::string out;
    const std::string base = Path("qbase.vhdx");
    ASSERT_EQ(RunShell("qemu-img create -f vhdx -o block_size=1M " + Quote(base) + " 8M", &out), 0)
        << out;
    ASSERT_EQ(RunShell("qemu-io -f vhdx -c 'write -P 0x11 0 1M' " + Quote(base), &out), 0) << out;
    const std::string done = Path("qdone.vhdx");
    const std::string trace = Path("qwrites.trace");
    // qemu-io works on a copy, because the untouched base is the starting point for each rebuilt
    // state.
    ASSERT_EQ(RunShell("cp " + Quote(base) + " " + Quote(done)), 0);
    // The string limit of 16 MiB lets the writes be printed whole, as the reader demands, and `-P`
    // restricts the record to this image. Signal lines and exit messages are turned off because
    // the reader would take them for malformed calls. The three writes go to blocks that the base
    // has not allocated, so each of them also changes the BAT through the log.
    ASSERT_EQ(RunShell("strace -f -qq -xx -s 16777216 -o " + Quote(trace) +
                           " -e trace=pwrite64,pwritev,ftruncate,fallocate -e signal=none -P " +
                           Quote(done) +
                           " qemu-io -f vhdx -c 'write -P 0x22 1M 64k' "
                           "-c 'write -P 0x33 3M 4k' -c 'write -P 0x44 5M 8k' " +
                           Quote(done) + " 2>&1",
                       &out),
              0)
        << out;
    std::vector<FileChange> changes;
    std::string why;
    ASSERT_TRUE(ReadFileChanges(ReadFile(trace), changes, why)) << why;
    const std::string cut = Path("qcut.vhdx");
    // The record is the whole run: replayed in full, it gives qemu-io's image.
    ASSERT_EQ(RunShell("cp " + Quote(base) + " " + Quote(cut)), 0);
    ASSERT_TRUE(MakeChanges(cut, changes));
    ASSERT_TRUE(ReadFile(cut) == ReadFile(done)) << "the recorded changes are qemu-io's";

    const std::string a = Path("qa.vhdx");
    const std::string b = Path("qb.vhdx");
    int pending = 0;
    int writes = 0;
    for (size_t k = 0; k < changes.size(); ++k) {
        // A change of size is not a cut point of its own, but it is still applied as part of the
        // states that follow it.
        if (changes[k].truncate) {
            continue;
        }
        ++writes;
        SCOPED_TRACE("qemu-io cut at write " + std::to_string(writes));
        ASSERT_EQ(RunShell("cp " + Quote(base) + " " + Quote(cut)), 0);
        // Takes the changes from 0 up to but not including k, so the file is as it was just before
        // write k; for k = 0 it is the base itself.
        ASSERT_TRUE(MakeChanges(cut, {changes.begin(), changes.begin() + ptrdiff_t(k)}));
        // The exit status is ignored on purpose. Without `-r` the log is not replayed, and the
        // message about a needed replay is what shows that this cut left one pending.
        RunShell("qemu-img check -f vhdx " + Quote(cut), &out);
        if (out.find("replay") == std::string::npos) {
            continue;
        }
        ++pending;
        ASSERT_EQ(
            RunShell("cp " + Quote(cut) + " " + Quote(a) + " && cp " + Quote(cut) + " " + Quote(b)),
            0);
        ASSERT_EQ(RunShell("qemu-img check -r all -f vhdx " + Quote(a), &out), 0) << out;
        {
            // Replays during `Init`, as opening an image with a pending log does when `replayNow`
            // is set.
            LogOver over(m_env, b, nullptr, true);
            ASSERT_EQ(over.init, api::kOk);
        }
        EXPECT_EQ(RunShell("qemu-img compare -f vhdx -F vhdx " + Quote(a) + " " + Quote(b), &out),
                  0)
            << out;
        EXPECT_EQ(RunShell("qemu-img check -f vhdx " + Quote(b), &out), 0) << out;
        // qemu-img's comparison looks at the disk's contents only. This one compares raw bytes of
        // the two files, so a difference in the structures there would show even if the disk read
        // the same.
        EXPECT_TRUE(ReadFile(a).substr(2 * kMiB, kMiB) == ReadFile(b).substr(2 * kMiB, kMiB))
            << "the BAT and metadata replayed alike";
    }
    // These two checks keep the test from passing without having tested anything, for example when
    // the trace recorded no writes or no cut fell between logging and applying.
    EXPECT_GT(writes, 0);
    EXPECT_GT(pending, 0) << "no cut left a pending log";
}

}  // namespace
