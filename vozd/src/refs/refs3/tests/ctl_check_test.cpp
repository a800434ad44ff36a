// The check and the metadata survey of a ReFS 3.x volume the formatter
// made: a clean volume checks clean and is left as it was, a leaked
// cluster is named, the tree's counts agree with `find` after vozdfs put a
// host tree on it, and the survey marks the metadata it read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "enginetest/message_sink.h"
#include "enginetest/mounted_volume.h"
#include "platform/testing/sha256.h"
#include "platform/testing/tools.h"
#include "vozd/src/fs_helpers.h"
#include "vozd/src/fs_options.h"
#include "vozd/src/refs/refs.h"
#include "vozd/src/refs/refs3/refs3_alloc.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_check.h"
#include "vozd/src/refs/refs3/refs3_file.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_record.h"
#include "vozd/src/refs/refs3/refs3_redo.h"
#include "vozd/src/refs/refs3/refs3_rows.h"
#include "vozd/src/refs/refs3/refs3_stream.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/log3_writer.h"

#ifndef VOZDFS_PATH
// Runs the volume check, with and without repair, and the metadata survey on image files in a
// temporary directory. A test typically formats an image with FormatImage, may change it through
// an engine opened in an inner scope, and then calls Check, which opens the image anew and hands
// back result, info and messages together. The steps share little but the image file, so a writer
// has to shut its volume down and drop its device before the next step opens the file. Hashes
// taken before and after show whether a step changed the image.
#define VOZDFS_PATH ""
#endif

namespace {

using namespace VOZD;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::SparseSha256Of;
using plat::testing::TempDir;

constexpr uint64_t kMiB = uint64_t{1} << 20;

// Matches a part of a line, not the whole of it: "marked as" finds both "marked as free" and
// "marked as used". No lines give false.
bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& l : lines) {
        if (l.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Puts each message on its own line for the text of a failed assertion.
std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) {
        out += l + "\n";
    }
    return out;
}

// The device creates the image file at the size given here. Services, clock and device are locals,
// so nothing of the format outlives the call except the file, which later steps open by its path.
api::Result FormatImage(const std::string& path, uint64_t bytes, uint32_t cluster) {
    testing_services::EngineServices svc;
    testing_vol::FixedTime clock;
    testing_dev::FileDevice::Options o;
    o.size = bytes;
    testing_dev::FileDevice device(path, o);
    const OptFormat options{};
    return FormatReFs3(svc.mm, &device, svc.strings, &clock, nullptr, svc.log, 512, cluster,
                       kNameUtf16, nullptr, 0, nullptr, &options);
}

// Keeps two answers apart: result says whether the check could run, info.Status what it found. A
// damaged volume gives kOk together with kCheckErrorsLeft.
struct CheckRun {
    api::Result result = api::kOk;
    CHKDSK_INFO info{};
    std::vector<std::string> messages;
};

// Serves plain checks and repairs alike, the options deciding which. The device is not opened
// read-only, so an unchanged hash after a plain check is owed to the check itself and not to a
// device that refuses writes.
CheckRun Check(const std::string& path, const OptCheck& options) {
    testing_services::EngineServices svc;
    testing_vol::FixedTime clock;
    testing_dev::MessageSink sink;
    testing_dev::FileDevice::Options o;
    o.create = false;
    testing_dev::FileDevice device(path, o);
    CheckRun run;
    run.result =
        CheckRefs3(svc.mm, &device, svc.strings, &clock, &sink, svc.log, &options, &run.info);
    // The sink ends with this function, so its messages are copied into the returned run.
    run.messages = sink.messages;
    return run;
}

TEST(Refs3Check, FreshVolumeIsCleanAndUntouched) {
    for (const uint32_t cluster : {4096u, 65536u}) {
        SCOPED_TRACE(cluster);
        TempDir dir;
        const std::string image = dir / "fresh.img";
        ASSERT_EQ(FormatImage(image, 600 * kMiB, cluster), api::kOk);
        const std::string before = SparseSha256Of(image);
        OptCheck options{};
        options.memoryLimit = 100;
        const CheckRun run = Check(image, options);
        ASSERT_EQ(run.result, api::kOk) << Joined(run.messages);
        EXPECT_EQ(unsigned(run.info.Status), kCheckClean) << Joined(run.messages);
        EXPECT_TRUE(Contains(run.messages, "Type of the filesystem is REFS 3.1."));
        EXPECT_TRUE(Contains(run.messages, "REFS journal is empty."));
        // The volume covers 576 MiB of the 600 MiB file: 147456 clusters of 4096 bytes, or 9216 of
        // 65536.
        EXPECT_EQ(uint64_t(run.info.TotalClusters), 576 * kMiB / cluster);
        EXPECT_EQ(uint64_t(run.info.BytesPerCluster), cluster);
        EXPECT_GT(uint64_t(run.info.FreeClusters), 0u);
        EXPECT_EQ(unsigned(run.info.MajorVersion), 3u);
        EXPECT_EQ(unsigned(run.info.MinorVersion), 1u);
        EXPECT_EQ(SparseSha256Of(image), before);
    }
}

// A cluster the volume uses that the allocator holds free is named; with
// many, their count.
TEST(Refs3Check, UsedClustersMarkedFreeAreNamed) {
    // One freed cluster leads to the message that names it; 25 lead to the message that gives just
    // their count, in hex: 0x19.
    for (const uint64_t frees : {uint64_t{1}, uint64_t{25}}) {
        SCOPED_TRACE(frees);
        TempDir dir;
        const std::string image = dir / "freed.img";
        ASSERT_EQ(FormatImage(image, 600 * kMiB, 4096), api::kOk);
        // Declared outside the engine's scope because the expected message is built from it after
        // the volume is closed.
        uint64_t first = 0;
        {
            testing_services::EngineServices svc;
            testing_dev::FileDevice::Options o;
            o.create = false;
            testing_dev::FileDevice device(image, o);
            CFileSystemRefs* fs = CFileSystemRefs::Create(svc.mm, svc.strings, nullptr, svc.log);
            ASSERT_NE(fs, nullptr);
            // The order matters: InitFromBoot needs the attached device to read from, and Start
            // builds on what the boot sector said.
            fs->AttachDevice(&device);
            ASSERT_EQ(fs->InitFromBoot(false, nullptr), api::kOk);
            CmsTrCtx* ctx = fs->GetVolumeContext();
            ASSERT_EQ(fs->Start(ctx, nullptr, 0, 0, nullptr), api::kOk) << svc.Lines();
            // The log's clusters: the volume uses them, every other one is
            // given back to the allocator.
            first = fs->GetLogStart();
            // Every other cluster is freed, so 25 frees reach up to offset 48 from the log's
            // start; asking for twice the count keeps the last one inside the log.
            ASSERT_GE(fs->GetLogLength(), 2 * frees);
            for (uint64_t i = 0; i < frees; ++i) {
                // The step of two leaves a used cluster between the freed ones, so they stay 25
                // ranges of one cluster and do not merge into a run.
                const RANGE range{first + 2 * i, 1};
                ASSERT_EQ(fs->GetMediumAllocator()->FreeLcns(ctx, &range, 1, 0, nullptr, nullptr),
                          api::kOk)
                    << svc.Lines();
            }
            // The frees were made under this context's transaction, so it is committed before the
            // volume is shut down.
            ASSERT_EQ(ctx->Commit(), api::kOk);
            // 3 is what the tests pass for a volume mounted for writing; a read-only mount is shut
            // down with 2.
            ASSERT_EQ(fs->Shutdown(ctx, 3, nullptr, 0), api::kOk) << svc.Lines();
            fs->Destroy();
        }
        const CheckRun run = Check(image, OptCheck{});
        // Errors on the volume do not make the call fail; they show in Status alone.
        ASSERT_EQ(run.result, api::kOk) << Joined(run.messages);
        EXPECT_EQ(unsigned(run.info.Status), kCheckErrorsLeft) << Joined(run.messages);
        char hex[24];
        const std::string expected =
            frees == 1 ? "Used cluster 0x" + std::string(U64toAh(first, hex)) + " marked as free."
                       : "Used 0x19 clusters marked as free.";
        EXPECT_TRUE(Contains(run.messages, expected)) << expected << "\n" << Joined(run.messages);
    }
}

// Gives the file a named stream that keeps its data in runs, as the data
// stream does (a row {0xB0, name} holding its run table), and writes
// `bytes` into it.
api::Result AddNamedStreamWithRuns(CFileSystemRefs* fs, CFile* file, const std::u16string& name,
                                   size_t bytes) {
    // The cast is not checked: the file must come from a ReFS 3.x volume.
    CFileReFsRecord* record = static_cast<CFileRefs*>(file)->Record();
    CmsTrCtx* ctx = fs->GetVolumeContext();
    // The name may take up to 64 bytes here, 32 UTF-16 units. Nothing below checks that, so the
    // caller has to keep names short; "side" takes 8 bytes.
    uint8_t key[4 + 64];
    const uint32_t keyLength = Refs3BuildAttributeKey(
        key, kRefs3AttrTypeNamedStream, reinterpret_cast<const uint16_t*>(name.data()),
        uint32_t(name.size()));
    const CmsKey k{keyLength, key};
    CmsStream* stream = nullptr;
    api::Result r = record->RecordTable()->MsCreateStream(&stream, ctx, &k, record->Id().Low,
                                                          kRefs3StreamCreate, 0);
    // From here on each step runs only if the one before it worked. r so keeps the first error,
    // and all paths meet at the single Commit or Abort below.
    if (r == api::kOk) {
        // The length of the row's value depends on the volume's schema. The buffer has the newer
        // form's length and serves both forms, of which just `length` bytes go into the row.
        const uint32_t length = fs->GetExtentTableSchema() == kRefs3NewerStreamSchema
                                    ? kRefs3DataStreamValueLengthNewer
                                    : kRefs3DataStreamValueLength;
        uint8_t value[kRefs3DataStreamValueLengthNewer];
        Refs3BuildDataStreamValue(value, length, 0);
        const CmsRow row(key, keyLength, value, length);
        r = record->RecordTable()->AddToIndex(ctx, &row, kRefs3RowInsertFlags, 0, nullptr, nullptr,
                                              nullptr, 0);
    }
    if (r == api::kOk) {
        // The stream is set up as empty only after its row is in the table, and written only after
        // that.
        r = stream->InitializeEmptyStream(ctx);
    }
    std::vector<uint8_t> data(bytes);
    for (size_t i = 0; i < data.size(); ++i) {
        // 512 * 7 is a multiple of 256, so without the shifted term every 512-byte block would
        // hold the same bytes. With it byte 0 is 0 and byte 512 is 1, and neighbouring blocks
        // differ.
        data[i] = uint8_t(i * 7 + (i >> 9));
    }
    size_t done = 0;
    if (r == api::kOk) {
        r = stream->Write(ctx, nullptr, 0, data.data(), data.size(), &done);
    }
    // A short write that reports success counts as a failure, or the caller would go on with a
    // stream smaller than it asked for.
    if (r == api::kOk && done != bytes) {
        r = api::kErrFailed;
    }
    if (r == api::kOk) {
        // The caller gets the result of the commit itself, so kOk means that the stream was
        // committed and not merely written.
        r = ctx->Commit();
    } else {
        ctx->Abort();
    }
    ctx->Release();
    // stream is still null when MsCreateStream gave none. It is released only after the
    // transaction that wrote through it has ended.
    if (stream != nullptr) {
        stream->Release();
    }
    return r;
}

// A named stream that keeps its data in runs: its clusters are the file's
// as much as its data's, so the check finds nothing (before, each of them
// was "Free ... marked as used").
TEST(Refs3Check, NamedStreamRunsAreOwned) {
    // The stream's 300000 bytes need 74 clusters of 4096 bytes or 5 of 65536, so several clusters
    // depend on the check counting its runs at either size.
    for (const uint32_t cluster : {4096u, 65536u}) {
        SCOPED_TRACE(cluster);
        TempDir dir;
        const std::string image = dir / "streams.img";
        ASSERT_EQ(FormatImage(image, 600 * kMiB, cluster), api::kOk);
        {
            testing_services::EngineServices svc;
            testing_vol::FixedTime clock;
            testing_dev::FileDevice::Options o;
            o.create = false;
            testing_dev::FileDevice device(image, o);
            CFileSystem* fs = CreateFsRefs3(svc.mm, svc.strings, &clock, svc.log);
            ASSERT_NE(fs, nullptr);
            api::IDeviceRWBlock* devices[1] = {&device};
            uint64_t report = 0;
            ASSERT_EQ(fs->Init(devices, 1, 0, &report), api::kOk) << svc.Lines();
            CDir* root = fs->GetRoot();
            ASSERT_NE(root, nullptr);
            CFile* file = nullptr;
            const std::u16string name = u"streams.txt";
            ASSERT_EQ(root->CreateFile(kNameUtf16, name.data(), uint32_t(name.size()), &file),
                      api::kOk)
                << svc.Lines();
            const std::vector<uint8_t> data(5000, 0x5A);
            size_t done = 0;
            ASSERT_EQ(file->Write(0, &done, data.data(), data.size()), api::kOk) << svc.Lines();
            // An expectation and not an assertion: if it fails, the file is still closed and the
            // volume flushed and destroyed below.
            EXPECT_EQ(
                AddNamedStreamWithRuns(static_cast<CFileSystemRefs*>(fs), file, u"side", 300000),
                api::kOk)
                << svc.Lines();
            // Not the row form ReadStream reads, but listed.
            uint32_t length = 0;
            uint32_t count = 0;
            // With no buffer and a length of 0 the call still succeeds and gives the count. The
            // file's unnamed data, written above, is not part of it.
            EXPECT_EQ(file->ListStreams(nullptr, 0, &length, &count), api::kOk);
            EXPECT_EQ(count, 1u);
            uint8_t byte = 0;
            uint32_t got = 0;
            // The 8 is the name's size in bytes, four UTF-16 units, whereas CreateFile above is
            // given its name's length in units.
            EXPECT_EQ(file->ReadStream(kNameUtf16, u"side", 8, 0, &byte, 1, &got),
                      api::kErrNotSupported);
            // The file is closed and the volume flushed before Destroy, since the check below sees
            // only what reached the image.
            EXPECT_EQ(root->CloseFile(file), api::kOk);
            EXPECT_EQ(fs->Flush(true), api::kOk) << svc.Lines();
            fs->Destroy();
        }
        const CheckRun run = Check(image, OptCheck{});
        ASSERT_EQ(run.result, api::kOk) << Joined(run.messages);
        EXPECT_EQ(unsigned(run.info.Status), kCheckClean) << Joined(run.messages);
        // This covers both directions, clusters marked as free and clusters marked as used.
        EXPECT_FALSE(Contains(run.messages, "marked as")) << Joined(run.messages);
        // The named stream does not count as a file of its own.
        EXPECT_EQ(uint64_t(run.info.Files), 1u);
    }
}

// What a writer left on the log.
enum class Pending {
    Quiet,          // one complete transaction of a record that changes nothing
    QuietAndBegun,  // that, then a transaction begun and not ended
    TableWithRows,  // a new root table with rows
};

// Puts the transactions on the volume's log as a writer leaves them.
void PutPendingLog(const std::string& image, Pending kind) {
    // Copied out of the engine so that the log can be written after the volume is closed;
    // otherwise the engine and this function would both be using the image.
    refs3_test::LogState state;
    {
        testing_services::EngineServices svc;
        testing_dev::FileDevice::Options o;
        o.create = false;
        testing_dev::FileDevice device(image, o);
        CFileSystemRefs* fs = CFileSystemRefs::Create(svc.mm, svc.strings, nullptr, svc.log);
        ASSERT_NE(fs, nullptr);
        fs->AttachDevice(&device);
        // Set before the start: the volume is opened just to learn where its log stands, and the
        // log must still be in that state when the entries are added.
        fs->SetReadOnlyMount(true);
        ASSERT_EQ(fs->InitFromBoot(false, nullptr), api::kOk);
        ASSERT_EQ(fs->Start(fs->GetVolumeContext(), nullptr, 0, 0, nullptr), api::kOk)
            << svc.Lines();
        state = refs3_test::LogStateOf(fs);
        ASSERT_EQ(fs->Shutdown(fs->GetVolumeContext(), 2, nullptr, 0), api::kOk);
        fs->Destroy();
    }
    ASSERT_TRUE(state.logOpen);
    // Each inner vector becomes one Append to the log. There is one entry to begin with; only
    // QuietAndBegun adds a second.
    std::vector<std::vector<refs3_test::Bytes>> entries(1);
    refs3_test::RedoRecord r;
    r.clock = ~uint64_t{0};
    if (kind != Pending::TableWithRows) {
        r.operation = kRefs3RedoNoTable17;
        // Begin and End on the same record make it a whole transaction by itself.
        r.flags = kRefs3RedoBegin | kRefs3RedoEnd;
        r.keys.push_back(refs3_test::RootTableKey(0xE090, 0, 8));
        entries[0].push_back(refs3_test::MakeRedoRecord(r));
        if (kind == Pending::QuietAndBegun) {
            // The same record again with Begin alone, in an entry of its own; no End follows it,
            // so this transaction stays open.
            r.flags = kRefs3RedoBegin;
            entries.push_back({refs3_test::MakeRedoRecord(r)});
        }
    } else {
        r.operation = kRefs3RedoCreateTable;
        // This transaction spans four records of one entry: the table's creation carries Begin,
        // the first two rows no flag, and the third row End.
        r.flags = kRefs3RedoBegin;
        r.keys.push_back(refs3_test::RootTableKey(0xE090, 0, 0x7100));
        entries[0].push_back(refs3_test::MakeRedoRecord(r));
        for (uint32_t i = 0; i < 3; ++i) {
            refs3_test::RedoRecord row;
            row.operation = kRefs3RedoInsertRow;
            row.flags = i == 2 ? kRefs3RedoEnd : 0;
            row.clock = ~uint64_t{0};
            // The rows carry the numbers 1, 2 and 3 as 8-byte fields, each followed by 40 bytes
            // that all hold the loop index: 0, 1 or 2.
            row.fields = {refs3_test::Le64Bytes(i + 1), refs3_test::Bytes(40, uint8_t(i))};
            entries[0].push_back(refs3_test::MakeRedoRecord(row));
        }
    }
    // The writer continues from the log's own control state and oldest LSN. Append only collects;
    // nothing reaches the image until the loop over Writes below.
    refs3_test::LogWriter w(state.place, state.control, state.oldestLsn);
    for (const auto& records : entries) {
        ASSERT_NE(w.Append(refs3_test::MergeRedoBlocks({refs3_test::MakeRedoBlock(records)})),
                  kMlLsnNone);
    }
    testing_dev::FileDevice::Options o;
    o.create = false;
    testing_dev::FileDevice device(image, o);
    for (const auto& write : w.Writes()) {
        // Written straight to the device at byte offsets, with no engine running that could replay
        // or empty the log.
        ASSERT_EQ(device.WriteBytes(write.offset, write.bytes.data(), write.bytes.size(), 0),
                  api::kOk);
    }
}

// A check asked to fix replays a pending log; the replay is durable and
// the log empty: the next checks find nothing pending, and the check
// without the fix had said why it left it. (The rows of a table the replay
// made are not compared here: its clusters are the replay's, see the
// bitmap tests.)
TEST(Refs3Check, RepairReplaysTheLogForGood) {
    for (const uint32_t cluster : {4096u, 65536u}) {
        for (const Pending kind :
             {Pending::Quiet, Pending::QuietAndBegun, Pending::TableWithRows}) {
            SCOPED_TRACE(std::to_string(cluster) + " " + std::to_string(int(kind)));
            // For the new table only the replay and the emptied log are asserted, not the final
            // status.
            const bool compared = kind != Pending::TableWithRows;
            TempDir dir;
            const std::string image = dir / "log.img";
            ASSERT_EQ(FormatImage(image, 600 * kMiB, cluster), api::kOk);
            PutPendingLog(image, kind);
            // An ASSERT inside PutPendingLog leaves just that function, so the test has to look
            // for the failure itself before it goes on.
            if (HasFatalFailure()) {
                return;
            }
            // Hashed after the log was written, so it can show that the plain check leaves the
            // pending log alone.
            const std::string pending = SparseSha256Of(image);
            const CheckRun before = Check(image, OptCheck{});
            EXPECT_TRUE(Contains(before.messages, "Journal is not replayed 'cause read-only."))
                << Joined(before.messages);
            EXPECT_EQ(unsigned(before.info.Status), kCheckErrorsLeft) << Joined(before.messages);
            EXPECT_EQ(SparseSha256Of(image), pending);
            OptCheck fix{};
            fix.fix = 1;
            const CheckRun repair = Check(image, fix);
            ASSERT_EQ(repair.result, api::kOk) << Joined(repair.messages);
            EXPECT_TRUE(Contains(repair.messages, "Journal is replayed."))
                << Joined(repair.messages);
            if (compared) {
                EXPECT_EQ(unsigned(repair.info.Status), kCheckClean) << Joined(repair.messages);
            }
            // The second round shows that a check after the repair leaves the volume in a state
            // the next check accepts too.
            for (int again = 0; again < 2; ++again) {
                const CheckRun after = Check(image, OptCheck{});
                ASSERT_EQ(after.result, api::kOk) << Joined(after.messages);
                EXPECT_TRUE(Contains(after.messages, "REFS journal is empty."))
                    << Joined(after.messages);
                if (compared) {
                    EXPECT_EQ(unsigned(after.info.Status), kCheckClean) << Joined(after.messages);
                }
            }
        }
    }
}

TEST(Refs3Check, NoVolumeAndBadArguments) {
    TempDir dir;
    const std::string image = dir / "zeros.img";
    testing_dev::FileDevice::Options o;
    o.size = 600 * kMiB;
    { testing_dev::FileDevice made(image, o); }
    const CheckRun run = Check(image, OptCheck{});
    // Here the call itself fails, unlike on a damaged volume, and Status is still filled in.
    EXPECT_EQ(run.result, api::kErrNotRecognised);
    EXPECT_EQ(unsigned(run.info.Status), kCheckNotSupported);
    testing_services::EngineServices svc;
    CHKDSK_INFO info{};
    // Device, clock, sink and options are all null in this call, which has to return kErrInvalid
    // instead of using the missing device.
    EXPECT_EQ(CheckRefs3(svc.mm, nullptr, svc.strings, nullptr, nullptr, svc.log, nullptr, &info),
              api::kErrInvalid);
}

// The survey marks the metadata it read (the boot sector, the superblock
// copies) and writes nothing.
TEST(Refs3Check, MetadataSurvey) {
    TempDir dir;
    const std::string image = dir / "survey.img";
    ASSERT_EQ(FormatImage(image, 600 * kMiB, 4096), api::kOk);
    const std::string before = SparseSha256Of(image);
    testing_services::EngineServices svc;
    testing_dev::FileDevice::Options o;
    o.create = false;
    testing_dev::FileDevice device(image, o);
    testing_dev::MessageSink sink;
    uint8_t* bitmap = nullptr;
    uint64_t bits = 0;
    uint32_t shift = 0;
    // Starts at 7 so that the 0 expected below must have been stored by the call.
    uint64_t outside = 7;
    ASSERT_EQ(Refs3GetVolumeMetaBitmap(svc.mm, &device, &sink, &bitmap, &bits, &shift, &outside),
              api::kOk)
        << svc.Lines();
    ASSERT_NE(bitmap, nullptr);
    // One bit for each cluster: 147456 bits. The shift of 12 fits, as 1 << 12 is 4096.
    EXPECT_EQ(bits, 576 * kMiB / 4096);
    EXPECT_EQ(shift, 12u);
    EXPECT_EQ(outside, 0u);
    // The lowest bit of a byte stands for its first cluster: cluster 30 is bit 6 of byte 3.
    auto set = [&](uint64_t c) { return (bitmap[c / 8] >> (c % 8)) & 1; };
    EXPECT_EQ(set(0), 1);
    EXPECT_EQ(set(30), 1);
    uint64_t marked = 0;
    for (uint64_t c = 0; c < bits; ++c) {
        marked += set(c);
    }
    // Loose bounds on purpose-neutral ground: more than 10 marked clusters rule out a nearly empty
    // map, fewer than 36864 a map filled with ones.
    EXPECT_GT(marked, 10u);
    EXPECT_LT(marked, bits / 4);
    // The survey allocated the bitmap; the caller has to free it.
    svc.mm->Free(bitmap);
    // The count also catches a write that puts back the same bytes, which the hash cannot see.
    EXPECT_EQ(device.writeCalls, 0u);
    EXPECT_EQ(SparseSha256Of(image), before);
}

// vozdfs puts a host tree on a new volume; its check is clean and counts
// what `find` counts.
TEST(Refs3Check, VozdfsTreeCounts) {
    TempDir dir;
    const std::string image = dir / "tree.img";
    const std::string tree = dir / "tree";
    const std::string vozdfs = Quote(VOZDFS_PATH);
    std::string out;
    // The tree mixes two files larger than a 4096-byte cluster, one of 3 bytes and an empty one.
    // The steps are chained with &&, so any that fails makes the whole command fail.
    ASSERT_EQ(RunShell("mkdir -p " + Quote(tree + "/a/b/c") + " " + Quote(tree + "/d") +
                           " && head -c 300000 /dev/urandom > " + Quote(tree + "/a/one.bin") +
                           " && : > " + Quote(tree + "/a/b/empty") + " && echo hi > " +
                           Quote(tree + "/d/two.txt") + " && head -c 70000 /dev/urandom > " +
                           Quote(tree + "/a/b/c/three"),
                       &out),
              0)
        << out;
    ASSERT_EQ(RunShell(vozdfs + " format " + Quote(image) + " 600M --refs3", &out), 0) << out;
    ASSERT_EQ(RunShell(vozdfs + " put " + Quote(image) + " " + Quote(tree), &out), 0) << out;
    ASSERT_EQ(RunShell(vozdfs + " check " + Quote(image), &out), 0) << out;
    EXPECT_NE(out.find("status: 0"), std::string::npos) << out;
    testing_services::EngineServices svc;
    (void)svc;
    // The same image is checked again through the library, as the exact counts are read from the
    // info block.
    const CheckRun run = Check(image, OptCheck{});
    ASSERT_EQ(run.result, api::kOk) << Joined(run.messages);
    EXPECT_EQ(unsigned(run.info.Status), kCheckClean) << Joined(run.messages);
    // one.bin, empty, two.txt and three; the empty file counts like the others.
    EXPECT_EQ(uint64_t(run.info.Files), 4u);
    // a, a/b, a/b/c and d; the root is not counted.
    EXPECT_EQ(uint64_t(run.info.Directories), 4u);
}

}  // namespace
