// A log replayed on a volume the formatter made: a 600 MiB image formatted,
// started once to learn where its log is, given a log by the test-only
// writer, and started again writable: the complete transaction's rows are
// there (after a read-only start that writes nothing, too), the incomplete
// one's are not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "enginetest/message_sink.h"
#include "enginetest/mounted_volume.h"
#include "platform/testing/sha256.h"
#include "platform/testing/tools.h"
#include "vozd/src/fs_helpers.h"
#include "vozd/src/refs/refs.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_redo.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/log3_writer.h"
#include "vozd/src/refs/refs3/tests/redo_kit.h"

namespace {

using namespace VOZD;
using redo_test::Bytes;
using redo_test::Record;

// The operand is 64 bits wide before the shift; the result is 629145600 bytes, or 153600 pages of
// kPage.
constexpr uint64_t kImageBytes = uint64_t{600} << 20;
constexpr uint32_t kSchema = 0xE110;  // 64-bit keys, known to every start
// The high half of the table's object id. The low half is 0 in the root keys built below, and Rows
// opens the table by this number.
constexpr uint64_t kTableId = 2000;
constexpr uint32_t kPage = 4096;

// Writes past the engine, so it is called only while no Started holds the image; a later Shutdown
// could otherwise write over the same bytes. Without O_CREAT a missing image gives false, and a
// short write counts as a failure too.
bool WriteAt(const std::string& path, uint64_t offset, const Bytes& bytes) {
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) {
        return false;
    }
    const bool ok =
        ::pwrite(fd, bytes.data(), bytes.size(), off_t(offset)) == ssize_t(bytes.size());
    ::close(fd);
    return ok;
}

// One start of the image (InitFromBoot and Start), then what the test
// asks of it, then Shutdown.
struct Started {
    Started(const std::string& path, bool readOnly) : device(path, Options()) {
        volume = CFileSystemRefs::Create(svc.mm, svc.strings, nullptr, svc.log);
        if (volume == nullptr) {
            return;
        }
        volume->AttachDevice(&device);
        // The mode has to be set before InitFromBoot and Start, the steps that it governs.
        volume->SetReadOnlyMount(readOnly);
        ctx = volume->GetVolumeContext();
        status = volume->InitFromBoot(false, nullptr);
        // Start runs only on a volume that read its boot data; otherwise status keeps
        // InitFromBoot's error for the test to report.
        if (status == api::kOk) {
            status = volume->Start(ctx, nullptr, 0, 0, nullptr);
        }
    }
    ~Started() {
        if (volume != nullptr) {
            // Only a volume that started is shut down, but each one that was created is destroyed.
            // This body runs before the members go, so the device and the services still exist for
            // both calls.
            if (status == api::kOk) {
                EXPECT_EQ(volume->Shutdown(ctx, 2, nullptr, 0), api::kOk) << svc.Lines();
            }
            volume->Destroy();
        }
    }
    static testing_dev::FileDevice::Options Options() {
        testing_dev::FileDevice::Options o;
        o.create = false;
        return o;
    }
    // The first byte of each key's value (0: absent).
    std::vector<uint8_t> Rows(const std::vector<uint64_t>& keys) {
        // Gives one byte per key, in the order of the keys. A table that can't be opened, a
        // missing row and an empty value all give 0, so the rows a test looks for need a nonzero
        // fill.
        std::vector<uint8_t> out;
        CmsBPlusTable* table = nullptr;
        const Result st =
            volume->CreateDurableTableObject(&table, ctx, kTableId, kSchema, true, false);
        for (uint64_t k : keys) {
            uint8_t value = 0;
            if (st == api::kOk) {
                // The probe points at the loop variable itself, so it is valid for this pass only.
                const CmsKey probe{8, reinterpret_cast<const uint8_t*>(&k)};
                CmsRowWithBuffer row(ctx->MemoryManager());
                if (table->FindInIndex(ctx, &probe, &row, 0, nullptr) == api::kOk &&
                    row.Row.ValueLength > 0) {
                    value = row.Row.Value[0];
                }
            }
            out.push_back(value);
        }
        (void)ctx->Commit();
        if (table != nullptr) {
            table->Release();
        }
        return out;
    }

    testing_services::EngineServices svc;
    testing_dev::FileDevice device;
    CFileSystemRefs* volume = nullptr;
    CmsTrCtx* ctx = nullptr;
    // Stays an error when Create gives no volume, so a test that checks status stops before it
    // uses the null pointers.
    Result status = api::kErrInvalid;
};

// Builds the record for one row of the test table: the table's root key as its path, then the
// 8-byte row key and an 8-byte value. Insert(c, 1, 0x11, f) makes key 1 with eight bytes of 0x11,
// of which Rows reports the first.
Record Insert(uint64_t clock, uint64_t key, uint8_t fill, uint32_t flags) {
    Record r;
    r.operation = kRefs3RedoInsertRow;
    r.flags = flags;
    r.clock = clock;
    r.keys = {redo_test::RootKey(kSchema, 0, kTableId)};
    r.fields = {redo_test::U64(key), Bytes(8, fill)};
    return r;
}

TEST(RedoFormatted, AFormattedVolumesLogIsReplayed) {
    plat::testing::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string image = dir / "refs3.img";
    {
        // The inner scope closes the formatter's device before a Started opens the same file.
        testing_services::EngineServices svc;
        testing_vol::FixedTime clock;
        testing_dev::MessageSink sink;
        testing_dev::FileDevice::Options o;
        o.size = kImageBytes;
        o.create = true;
        testing_dev::FileDevice device(image, o);
        OptFormat options{};
        // The format's own first mount is the file system's; the engine's
        // volume is there whatever it answers.
        (void)FormatReFs3(svc.mm, &device, svc.strings, &clock, &sink, svc.log, 512, 4096,
                          kNameUtf16, nullptr, 0, nullptr, &options);
    }
    refs3_test::LogState state;
    uint64_t restartClock = 0;
    {
        Started s(image, false);
        ASSERT_EQ(s.status, api::kOk) << s.svc.Lines();
        // The log's place, oldest LSN and clock are copied out because s, and the volume with it,
        // is gone at the end of this scope.
        state = refs3_test::LogStateOf(s.volume);
        state.oldestLsn = s.volume->GetOldestLsn();
        restartClock = s.volume->GetRestartClock();
        ASSERT_TRUE(state.logOpen);
        ASSERT_GT(state.place.pageCount, 2u);
    }
    // The writer's log from the oldest LSN the last checkpoint named.
    const SmsLsn start = state.oldestLsn != 0 ? state.oldestLsn : 1;
    refs3_test::ControlFields f;
    // Start and end are equal, so the control pages describe an empty log; the replay has to find
    // the entries by reading on from there.
    f.startLsn = start;
    f.endLsn = start;
    refs3_test::LogWriter w(state.place, f, start);
    // The first transaction begins with the table's creation and ends with row 1, both in one
    // entry. The table thus exists only if this log is replayed.
    Record create;
    create.operation = kRefs3RedoCreateTable;
    create.flags = kRefs3RedoBegin;
    create.clock = restartClock;
    create.keys = {redo_test::RootKey(kSchema, 0, kTableId)};
    w.Append(redo_test::Payload(
        {redo_test::Block({create, Insert(restartClock, 1, 0x11, kRefs3RedoEnd)})}));
    // A begin with no end after it: row 2 must never appear.
    w.Append(
        redo_test::Payload({redo_test::Block({Insert(restartClock, 2, 0x22, kRefs3RedoBegin)})}));
    // Every control page gets the same fields, so it doesn't matter which copy the next start
    // picks.
    for (uint64_t page : state.place.controlPage) {
        ASSERT_TRUE(WriteAt(image, page * kPage, refs3_test::MakeControlPage(state.place, f)));
    }
    for (const auto& write : w.Writes()) {
        ASSERT_TRUE(WriteAt(image, write.offset, write.bytes));
    }
    // A read-only start leaves the image as it is.
    const std::string before = plat::testing::SparseSha256Of(image);
    {
        Started s(image, true);
        ASSERT_EQ(s.status, api::kOk) << s.svc.Lines();
        EXPECT_EQ(s.volume->GetLogReport() & kRefs3MountJournalNotReplayed,
                  kRefs3MountJournalNotReplayed);
        // Both rows are missing because the record that creates their table is still waiting in
        // the log.
        EXPECT_EQ(s.Rows({1, 2}), (std::vector<uint8_t>{0, 0}));
    }
    // Compared after the scope has ended, so anything Shutdown wrote would show as well.
    EXPECT_EQ(plat::testing::SparseSha256Of(image), before);
    {
        Started s(image, false);
        ASSERT_EQ(s.status, api::kOk) << s.svc.Lines();
        // Masking with both flags checks two things at once: the replayed flag is set and the
        // other one is clear.
        EXPECT_EQ(
            s.volume->GetLogReport() & (kRefs3MountJournalReplayed | kRefs3MountJournalNotReplayed),
            kRefs3MountJournalReplayed);
        EXPECT_EQ(s.volume->GetRedoStatus(), api::kOk);
        EXPECT_EQ(s.Rows({1, 2}), (std::vector<uint8_t>{0x11, 0}));
    }
    {
        // A log with entries left would report itself as not replayed here, as in the first
        // read-only start. No flag, with row 1 present, shows that the replay reached the disk and
        // that the log was emptied.
        Started s(image, true);
        ASSERT_EQ(s.status, api::kOk) << s.svc.Lines();
        EXPECT_EQ(
            s.volume->GetLogReport() & (kRefs3MountJournalReplayed | kRefs3MountJournalNotReplayed),
            0u);
        EXPECT_EQ(s.Rows({1, 2}), (std::vector<uint8_t>{0x11, 0}));
    }
}

}  // namespace
