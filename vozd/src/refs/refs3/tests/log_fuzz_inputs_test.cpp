// The volume-log harness's rules over crafted inputs: logs a writer leaves
// (complete and incomplete transactions, a torn last entry), damage to the
// entries, their redo blocks and the control pages, and whatever the
// harness once found (fuzz/regress-log); and a replaying mount cut at each
// write, for what it reports. With ORV_LOG_FUZZ_SEEDS set to a folder, the
// crafted inputs are also written there as the fuzzer's seeds.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/mem_mgr.h"
#include "vozd/src/refs/refs3/fuzz/refs3_log_fuzz_input.h"
#include "vozd/src/refs/refs3/tests/log3_writer.h"

namespace {

using refs3_test::Bytes;
using refs3_test::RedoRecord;
using namespace VOZD;

core::TMemMgr* Memory() {
    static core::TMemMgr* mm = new core::TMemMgr(static_cast<api::IBaseLog*>(nullptr), 0);
    return mm;
}

// The volume of each cluster size, made once.
const refs3_log_fuzz::Image& TheImage(uint32_t cluster = refs3_log_fuzz::kCluster) {
    static const refs3_log_fuzz::Image small = refs3_log_fuzz::MakeImage(Memory());
    if (cluster != refs3_log_fuzz::kLargeCluster) {
        return small;
    }
    static const refs3_log_fuzz::Image large =
        refs3_log_fuzz::MakeImage(Memory(), refs3_log_fuzz::kLargeCluster);
    return large;
}
// The volume the harness puts an input on.
const refs3_log_fuzz::Image& ImageOf(const std::vector<uint8_t>& input) {
    return TheImage(refs3_log_fuzz::ClusterOfInput(input.data(), input.size()));
}

// Tests over both volumes: the flag byte of their inputs names the one.
class Refs3LogFuzzVolumes : public ::testing::TestWithParam<uint32_t> {
protected:
    uint32_t Cluster() const { return GetParam(); }
    uint8_t Flags(uint8_t flags = 0) const {
        return Cluster() == refs3_log_fuzz::kLargeCluster
                   ? uint8_t(flags | refs3_log_fuzz::kFlagLargeClusters)
                   : flags;
    }
};

// ---- input items ----

Bytes Entry(const Bytes& payload, uint8_t extraPages = 0, uint8_t covered = 0) {
    Bytes b = {refs3_log_fuzz::kEntry, extraPages, covered, uint8_t(payload.size()),
               uint8_t(payload.size() >> 8)};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}
Bytes EntryEdit(uint8_t offset, const Bytes& bytes) {
    Bytes b = {refs3_log_fuzz::kEntryEdit, offset, uint8_t(bytes.size())};
    b.insert(b.end(), bytes.begin(), bytes.end());
    return b;
}
// copies: 1 A, 2 B, 3 both.
Bytes ControlEdit(uint8_t copies, uint8_t offset, const Bytes& bytes) {
    Bytes b = {refs3_log_fuzz::kControlEdit, copies, offset, uint8_t(bytes.size())};
    b.insert(b.end(), bytes.begin(), bytes.end());
    return b;
}
Bytes Raw(uint16_t page, uint16_t offset, const Bytes& bytes) {
    Bytes b = {refs3_log_fuzz::kRaw, uint8_t(page),        uint8_t(page >> 8),
               uint8_t(offset),      uint8_t(offset >> 8), uint8_t(bytes.size())};
    b.insert(b.end(), bytes.begin(), bytes.end());
    return b;
}
Bytes Oldest(uint32_t page, uint8_t cycle = 0) {
    return {refs3_log_fuzz::kOldest, uint8_t(page), uint8_t(page >> 8), cycle};
}
Bytes Input(uint8_t flags, std::initializer_list<Bytes> items) {
    Bytes in = {flags};
    for (const Bytes& i : items) {
        in.insert(in.end(), i.begin(), i.end());
    }
    return in;
}

// ---- redo payloads ----

// A record that changes nothing, on the upcase table.
RedoRecord Quiet(uint32_t flags) {
    RedoRecord r;
    r.operation = kRefs3RedoNoTable17;
    r.flags = flags;
    r.clock = ~uint64_t{0};
    r.keys.push_back(refs3_test::RootTableKey(0xE090, 0, 8));
    return r;
}
Bytes Payload(const std::vector<RedoRecord>& records) {
    std::vector<Bytes> made;
    for (const RedoRecord& r : records) {
        made.push_back(refs3_test::MakeRedoRecord(r));
    }
    return refs3_test::MergeRedoBlocks({refs3_test::MakeRedoBlock(made)});
}
Bytes Complete() {
    return Payload({Quiet(kRefs3RedoBegin | kRefs3RedoEnd)});
}
// A new root table (an id the object table does not know) and rows put
// into it; the records after the first name no table (the previous one's).
constexpr uint64_t kNewTable = 0x7100;
RedoRecord OnNewTable(uint32_t operation, uint32_t flags, std::vector<Bytes> fields,
                      bool withPath) {
    RedoRecord r;
    r.operation = operation;
    r.flags = flags;
    r.clock = ~uint64_t{0};
    if (withPath) {
        r.keys.push_back(refs3_test::RootTableKey(0xE090, 0, kNewTable));
    }
    r.fields = std::move(fields);
    return r;
}
Bytes CreateAndInsert(uint32_t rows) {
    std::vector<RedoRecord> records = {
        OnNewTable(kRefs3RedoCreateTable, kRefs3RedoBegin, {}, true)};
    for (uint32_t i = 0; i < rows; ++i) {
        records.push_back(OnNewTable(kRefs3RedoInsertRow, i + 1 == rows ? kRefs3RedoEnd : 0,
                                     {refs3_test::Le64Bytes(i + 1), Bytes(40, uint8_t(i))}, false));
    }
    return Payload(records);
}
// One record of `operation` on the new table with `fields`, after its
// creation, as one transaction.
Bytes CreateThen(uint32_t operation, std::vector<Bytes> fields) {
    return Payload({OnNewTable(kRefs3RedoCreateTable, kRefs3RedoBegin, {}, true),
                    OnNewTable(operation, kRefs3RedoEnd, std::move(fields), false)});
}

// A payload whose one record says it is `size` bytes long.
Bytes RecordOfSize(uint32_t size) {
    Bytes p = Complete();
    p[8] = uint8_t(size);
    p[9] = uint8_t(size >> 8);
    p[10] = uint8_t(size >> 16);
    p[11] = uint8_t(size >> 24);
    return p;
}

// Writes the input as a seed when asked.
void Seed(const std::string& name, const Bytes& input) {
    const char* dir = std::getenv("ORV_LOG_FUZZ_SEEDS");
    if (dir == nullptr || *dir == 0) {
        return;
    }
    std::ofstream out(std::filesystem::path(dir) / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(input.data()), std::streamsize(input.size()));
}

TEST_P(Refs3LogFuzzVolumes, TheVolumeIsMadeAndItsLogFound) {
    const refs3_log_fuzz::Image& image = TheImage(Cluster());
    ASSERT_TRUE(image.ok) << image.failure;
    EXPECT_EQ(image.cluster, Cluster());
    // The harness picks this volume for inputs with the flag.
    EXPECT_EQ(&ImageOf({Flags()}), &image);
    EXPECT_GT(image.pageCount, 2u);
    EXPECT_NE(image.oldestLsn, 0u);
    EXPECT_EQ(image.control.Version, kMlVersion);
    // Both control pages lie outside the log area.
    for (uint64_t page : image.controlPage) {
        EXPECT_TRUE(page < image.firstPage || page >= image.firstPage + image.pageCount) << page;
    }
    // The newest record names the oldest LSN, and sealing it anew gives
    // the formatter's bytes.
    ASSERT_EQ(image.record.size(), Cluster());
    std::vector<uint8_t> record = image.record;
    ASSERT_TRUE(refs3_log_fuzz::SealRecord(record));
    EXPECT_EQ(record, image.record);
    // The volume as made, and an empty input, pass every rule.
    refs3_log_fuzz::Mounted m;
    EXPECT_EQ(refs3_log_fuzz::RunInput(image, Memory(), nullptr, 0, &m), nullptr);
    EXPECT_FALSE(m.readOnly);
    EXPECT_EQ(m.report & (kRefs3MountJournalReplayed | kRefs3MountJournalNotReplayed), 0u);
    const Bytes flagOnly = {Flags()};
    EXPECT_EQ(refs3_log_fuzz::RunInput(image, Memory(), flagOnly.data(), flagOnly.size(), &m),
              nullptr);
    EXPECT_EQ(m.report & (kRefs3MountJournalReplayed | kRefs3MountJournalNotReplayed), 0u);
}

// The harness's own entries are what a reader accepts: sealed with the
// log checksum, placed from the oldest LSN one after the other.
TEST(Refs3LogFuzzInputs, EntriesAreSealedAndPlacedByTheWritersRules) {
    const refs3_log_fuzz::Image& image = TheImage();
    ASSERT_TRUE(image.ok) << image.failure;
    const Bytes in = Input(0, {Entry(Complete()), Entry(Bytes(5000, 0), 1)});
    const refs3_log_fuzz::LogWrites log = refs3_log_fuzz::ParseInput(image, in.data(), in.size());
    ASSERT_EQ(log.entries, 2u);
    // The entries, then both control pages (the start moved up to them).
    ASSERT_EQ(log.writes.size(), 4u);
    for (int i = 0; i < 2; ++i) {
        const auto& w = log.writes[2 + i];
        EXPECT_EQ(w.offset, image.controlPage[i] * kMlPageSize);
        MlHdr area;
        std::memcpy(&area, w.bytes.data() + kMlPayloadOffset, sizeof(area));
        EXPECT_EQ(area.StartLsn, image.oldestLsn);
        EXPECT_EQ(area.Sequence, image.control.Sequence + 1);
    }
    const uint64_t first = (image.firstPage + MlLsnPage(image.oldestLsn)) * kMlPageSize;
    EXPECT_EQ(log.writes[0].offset, first);
    EXPECT_EQ(log.writes[0].bytes.size(), kMlPageSize);
    EXPECT_EQ(log.writes[1].offset, first + kMlPageSize);
    EXPECT_EQ(log.writes[1].bytes.size(), 3 * kMlPageSize);  // 2 that hold it, 1 extra
    for (const auto& w : log.writes) {
        // The checksum as an independent writer computes it.
        const uint64_t stored = refs3_log_fuzz::Le64(w.bytes.data() + 0x80);
        EXPECT_EQ(stored, refs3_test::LogChecksum(w.bytes.data(), w.bytes.size(), 0x80));
    }
    MlEntry second;
    std::memcpy(&second, log.writes[1].bytes.data(), sizeof(second));
    EXPECT_EQ(second.Lsn, image.oldestLsn + 1);
    EXPECT_EQ(second.PreviousLsn, image.oldestLsn);
    // Unsealed, the field keeps the input's zeros.
    const Bytes raw = Input(refs3_log_fuzz::kFlagNoSeal, {Entry(Complete())});
    const refs3_log_fuzz::LogWrites unsealed =
        refs3_log_fuzz::ParseInput(image, raw.data(), raw.size());
    ASSERT_EQ(unsealed.writes.size(), 3u);
    EXPECT_EQ(refs3_log_fuzz::Le64(unsealed.writes[0].bytes.data() + 0x80), 0u);
}

// The comparison the rules on a kept log rest on, over flattened images
// (which hold no chunk of zeros): chunks inside the pages only.
TEST(Refs3LogFuzzInputs, PagesCompareThroughTheirChunks) {
    const std::vector<uint8_t> zeros(refs_fuzz::kChunk, 0);
    std::vector<uint8_t> one(refs_fuzz::kChunk, 0);
    one[7] = 1;
    const refs_fuzz::Chunks base = {{10, one}, {20, one}};
    const struct {
        const char* name;
        refs_fuzz::Chunks other;
        bool same;  // over pages 10 to 19
    } cases[] = {
        {"the same chunks", base, true},
        {"a change outside the pages", {{10, one}, {20, zeros}}, true},
        {"a byte changed", {{10, zeros}, {20, one}}, false},
        {"a chunk more", {{10, one}, {15, one}, {20, one}}, false},
        {"a chunk less", {{20, one}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refs3_log_fuzz::SamePages(base, c.other, 10, 10), c.same);
    }
}

// What a writable mount does with each log; every rule holds for all.
TEST_P(Refs3LogFuzzVolumes, LogsAndTheirDamage) {
    const refs3_log_fuzz::Image& image = TheImage(Cluster());
    ASSERT_TRUE(image.ok) << image.failure;
    constexpr int kAny = -1;
    const Bytes version2 = refs3_test::Le32Bytes(2);
    const struct {
        const char* name;
        Bytes input;
        int replayed;  // 1: the writable mount replayed, 0: it did not
        int readOnly;  // 1: it left the volume read-only
    } cases[] =
        {
            {"a complete transaction", Input(0, {Entry(Complete())}), 1, 0},
            {"one over two entries",
             Input(0, {Entry(Payload({Quiet(kRefs3RedoBegin)})),
                       Entry(Payload({Quiet(kRefs3RedoEnd)}))}),
             1, 0},
            {"a new table and its rows", Input(0, {Entry(CreateAndInsert(3))}), 1, 0},
            {"rows over two entries",
             Input(0,
                   {Entry(Payload({OnNewTable(kRefs3RedoCreateTable, kRefs3RedoBegin, {}, true),
                                   OnNewTable(kRefs3RedoInsertRow, 0,
                                              {refs3_test::Le64Bytes(1), Bytes(8, 1)}, false)})),
                    Entry(Payload({OnNewTable(kRefs3RedoInsertRow, kRefs3RedoEnd,
                                              {refs3_test::Le64Bytes(2), Bytes(8, 2)}, true)}))}),
             1, 0},
            {"the same row twice",
             Input(
                 0,
                 {Entry(Payload({OnNewTable(kRefs3RedoCreateTable, kRefs3RedoBegin, {}, true),
                                 OnNewTable(kRefs3RedoInsertRow, 0,
                                            {refs3_test::Le64Bytes(1), Bytes(8, 1)}, false),
                                 OnNewTable(kRefs3RedoInsertRow,
                                            kRefs3RedoEnd, {refs3_test::Le64Bytes(1), Bytes(8, 2)},
                                            false)}))}),
             0, 1},
            {"an insert without its value",
             Input(0, {Entry(CreateThen(kRefs3RedoInsertRow, {refs3_test::Le64Bytes(1)}))}), kAny,
             kAny},
            {"a range made valid on a table without a stream",
             Input(0, {Entry(CreateThen(kRefs3RedoSetRangeValid, {refs3_test::RangeBytes(0, 4)}))}),
             kAny, kAny},
            {"a checksum over a table without a stream",
             Input(0,
                   {Entry(CreateThen(kRefs3RedoGenerateChecksum, {refs3_test::RangeBytes(0, 4)}))}),
             kAny, kAny},
            {"a read cache range",
             Input(0, {Entry(CreateThen(kRefs3RedoReadCacheInvalidation,
                                        {refs3_test::RangeBytes(3, 2)}))}),
             kAny, kAny},
            {"clusters freed",
             Input(0,
                   {Entry(CreateThen(kRefs3RedoFreeClusters, {refs3_test::RangeBytes(100, 1)}))}),
             kAny, kAny},
            {"a new parent",
             Input(0, {Entry(CreateThen(kRefs3RedoSetParent, {Bytes(16, 3), Bytes(16, 4)}))}), kAny,
             kAny},
            {"a durable marker", Input(0, {Entry(Payload({[] {
                                           RedoRecord r = Quiet(kRefs3RedoBegin | kRefs3RedoEnd);
                                           r.operation = kRefs3RedoDurableMarker;
                                           r.clock = 0;
                                           r.fields = {refs3_test::Le64Bytes(1)};
                                           return r;
                                       }()}))}),
             kAny, kAny},
            {"a child table of the new one",
             Input(0, {Entry(Payload({OnNewTable(kRefs3RedoCreateTable, kRefs3RedoBegin, {}, true),
                                      [] {
                                          RedoRecord r = OnNewTable(kRefs3RedoCreateTable,
                                                                    kRefs3RedoEnd, {}, true);
                                          r.keys.push_back(refs3_test::ChildTableKey(
                                              0xE090, refs3_test::Le64Bytes(9)));
                                          return r;
                                      }()}))}),
             kAny, kAny},
            // The oldest LSN moved near the end of the area: the writer wraps.
            {"a transaction over an early wrap",
             Input(0, {Oldest(image.pageCount - 2), Entry(Payload({Quiet(kRefs3RedoBegin)})),
                       Entry(Payload({Quiet(kRefs3RedoEnd)}), 1)}),
             1, 0},
            {"an entry that fills the area exactly",
             Input(0, {Oldest(image.pageCount - 1), Entry(Payload({Quiet(kRefs3RedoBegin)})),
                       Entry(Payload({Quiet(kRefs3RedoEnd)}))}),
             1, 0},
            {"the oldest LSN a cycle on", Input(0, {Oldest(7, 1), Entry(Complete())}), 1, 0},
            {"a record naming another oldest LSN, unsealed",
             Input(refs3_log_fuzz::kFlagNoSeal, {Oldest(7), Entry(Complete())}), kAny, kAny},
            {"an incomplete transaction", Input(0, {Entry(Payload({Quiet(kRefs3RedoBegin)}))}), 0,
             0},
            {"an entry whose checksum is wrong",
             Input(0, {Entry(Complete()),
                       Raw(uint16_t(MlLsnPage(image.oldestLsn)), 0x80, Bytes(4, 0x11))}),
             0, 0},
            // The control pages are not sealed either.
            {"nothing sealed", Input(refs3_log_fuzz::kFlagNoSeal, {Entry(Complete())}), 0, 1},
            {"a torn last entry",
             Input(0, {Entry(Complete()), Entry(Payload({Quiet(kRefs3RedoBegin)}), 1),
                       Raw(uint16_t(MlLsnPage(image.oldestLsn) + 2), 16, Bytes(32, 0xEE))}),
             1, 0},
            // A later generation is taken; an older one after it ends the log.
            {"an entry of a later generation",
             Input(0, {Entry(Complete()), EntryEdit(0x20, refs3_test::Le32Bytes(77))}), 1, 0},
            {"an older generation after a later one",
             Input(0, {Entry(Payload({Quiet(kRefs3RedoBegin)})),
                       EntryEdit(0x20, refs3_test::Le32Bytes(77)),
                       Entry(Payload({Quiet(kRefs3RedoEnd)}))}),
             0, 0},
            {"an entry of another log",
             Input(0, {Entry(Complete()), EntryEdit(0x10, Bytes(16, 0x5A))}), 0, 0},
            {"a record header past the entry",
             Input(0, {Entry(Complete()), EntryEdit(0x54, refs3_test::Le32Bytes(0xFFFFFFF0))}), 0,
             0},
            {"more covered pages than the entry has", Input(0, {Entry(Complete(), 0, 2)}), 0, 0},
            {"a second begin inside a transaction",
             Input(0, {Entry(Payload(
                          {Quiet(kRefs3RedoBegin), Quiet(kRefs3RedoBegin | kRefs3RedoEnd)}))}),
             0, 1},
            // A block's records end at one of size 0 or past the block.
            {"a record of size 0", Input(0, {Entry(RecordOfSize(0))}), 0, 0},
            {"a record past its block", Input(0, {Entry(RecordOfSize(0x10000))}), 0, 0},
            {"a redo block shorter than a record",
             Input(0, {Entry(Bytes{20, 0, 0, 0, 8, 0, 0, 0, 1, 2, 3, 4})}), kAny, kAny},
            {"a payload length past the entry",
             Input(0, {Entry(Complete()), EntryEdit(0x98, refs3_test::Le32Bytes(0x7FFFFFFF))}),
             kAny, kAny},
            {"both control pages of another version",
             Input(0, {Entry(Complete()), ControlEdit(3, 0x40, version2)}), 0, 1},
            // The copies tie on their sequence: A is chosen, and refused.
            {"control page A of another version",
             Input(0, {Entry(Complete()), ControlEdit(1, 0x40, version2)}), 0, 1},
            {"control page A of another version, B newer",
             Input(0, {Entry(Complete()), ControlEdit(1, 0x40, version2),
                       ControlEdit(2, 0x00, refs3_test::Le64Bytes(image.control.Sequence + 2))}),
             1, 0},
            {"both control pages naming another area",
             Input(0, {ControlEdit(3, 0x08, refs3_test::Le64Bytes(3))}), 0, 1},
            {"unsealed control pages",
             Input(refs3_log_fuzz::kFlagNoSeal, {ControlEdit(3, 0x00, {})}), 0, 1},
            {"a start past the area",
             Input(0, {Entry(Complete()), ControlEdit(3, 0x18, refs3_test::Le64Bytes(0xFFFFFF))}),
             0, 1},
            {"an end past the area",
             Input(0, {Entry(Complete()), ControlEdit(3, 0x20, refs3_test::Le64Bytes(0x1FFFFFF))}),
             0, 1},
            {"a start above the oldest LSN",
             Input(0, {Entry(Complete()),
                       ControlEdit(3, 0x18, refs3_test::Le64Bytes(image.oldestLsn + 4))}),
             0, 1},
            // The start a formatted volume's log keeps, a cycle behind the
            // entries: replayed, and emptied all the same.
            {"a start a cycle behind the entries",
             Input(0, {Entry(Complete()),
                       ControlEdit(3, 0x18,
                                   refs3_test::Le64Bytes(image.oldestLsn - (uint64_t{1} << 32)))}),
             1, 0},
            {"an end before the start",
             Input(0, {Entry(Complete()), ControlEdit(3, 0x20, refs3_test::Le64Bytes(0))}), 1, 0},
        };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string seed = c.name;
        for (char& ch : seed) {
            ch = ch == ' ' ? '-' : ch;
        }
        // The flag byte names the volume (and the seed's volume for the
        // fuzzer).
        Bytes input = c.input;
        input[0] = Flags(input[0]);
        ASSERT_EQ(&ImageOf(input), &image);
        Seed(Cluster() == refs3_log_fuzz::kLargeCluster ? seed + "-64k" : seed, input);
        refs3_log_fuzz::Mounted m;
        const char* broken =
            refs3_log_fuzz::RunInput(image, Memory(), input.data(), input.size(), &m);
        EXPECT_EQ(broken, nullptr) << broken;
        if (c.replayed != kAny) {
            EXPECT_EQ((m.report & kRefs3MountJournalReplayed) != 0, c.replayed == 1);
        }
        if (c.readOnly != kAny) {
            EXPECT_EQ(m.readOnly, c.readOnly == 1);
        }
    }
}

// A replaying mount cut at each of its writes: it says it replayed only
// when the replay became durable, that is when the next mount finds the
// log empty.
TEST(Refs3LogReplayReport, ReplayedIsSaidOnlyOfADurableReplay) {
    refs3_test::StartedVolume v;
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk);
    ASSERT_EQ(v.Shutdown(), api::kOk);
    ASSERT_EQ(v.Mount(true), api::kOk);
    const refs3_test::LogState state = refs3_test::LogStateOf(v.fs);
    ASSERT_EQ(v.Shutdown(), api::kOk);
    refs3_test::LogWriter w(state.place, state.control, state.oldestLsn);
    ASSERT_NE(w.Append(Complete()), kMlLsnNone);
    w.WriteTo(v);
    const std::vector<uint8_t> saved = v.image;
    const int64_t before = v.device->writes;
    ASSERT_EQ(v.Mount(), api::kOk);
    ASSERT_NE(v.fs->GetLogReport() & kRefs3MountJournalReplayed, 0u);
    const int64_t count = v.device->writes - before;
    v.Drop();
    ASSERT_GT(count, 2);
    int said = 0;
    for (int64_t k = 0; k <= count; ++k) {
        SCOPED_TRACE(k);
        v.image = saved;
        v.device->allowed = v.device->writes + k;
        v.device->refused = 0;
        const bool mounted = v.Mount() == api::kOk;
        const uint64_t report = v.fs != nullptr ? v.fs->GetLogReport() : 0;
        v.Drop();
        v.device->allowed = INT64_MAX;
        v.device->refused = 0;
        ASSERT_EQ(v.Mount(true), api::kOk);
        const uint64_t next = v.fs->GetLogReport();
        v.Drop();
        if (mounted && (report & kRefs3MountJournalReplayed) != 0) {
            ++said;
            EXPECT_EQ(next & (kRefs3MountJournalReplayed | kRefs3MountJournalNotReplayed), 0u);
        }
        // A cut that left the log names it as pending.
        if ((next & kRefs3MountJournalNotReplayed) != 0) {
            EXPECT_EQ(report & kRefs3MountJournalReplayed, 0u);
        }
    }
    // The uncut mount, at least, says it.
    EXPECT_GT(said, 0);
}

TEST(Refs3LogFuzzInputs, WhatTheHarnessFound) {
    const std::filesystem::path dir =
        std::filesystem::path(ORV_TEST_SRCDIR) / "refs3" / "fuzz" / "regress-log";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        SCOPED_TRACE(entry.path().filename().string());
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        // On the volume the harness put it on.
        const refs3_log_fuzz::Image& image = ImageOf(data);
        ASSERT_TRUE(image.ok) << image.failure;
        const char* broken = refs3_log_fuzz::RunInput(image, Memory(), data.data(), data.size());
        EXPECT_EQ(broken, nullptr) << broken;
    }
}

INSTANTIATE_TEST_SUITE_P(Clusters, Refs3LogFuzzVolumes,
                         ::testing::Values(refs3_log_fuzz::kCluster,
                                           refs3_log_fuzz::kLargeCluster));

}  // namespace
