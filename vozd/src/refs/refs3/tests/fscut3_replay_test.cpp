// Power cuts through `vozdfs replay` over a ReFS 3.x volume of our
// formatter holding a log from the test-only writer: two complete
// transactions (one across two entries) and an incomplete one. The replay
// is cut after its k-th device write until it runs to its end; after every
// cut the next replay works and ends with the same rows as an uncut one
// (the complete transactions' rows, not the incomplete one's), the check
// finds nothing, the independent checker is clean and the files on the
// volume keep their SHA-256. The same holds for a mkdir on the volume with
// the log pending (its mount replays first), whose folder is there once it
// ends. Each sweep is split into shares by k modulo the share count. And
// in process: the flush after a replay reads no cluster it trimmed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "platform/testing/tools.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_redo.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/fscut3_kit.h"
#include "vozd/src/refs/refs3/tests/log3_writer.h"
#include "vozd/src/refs/refs3/tests/redo_kit.h"

namespace {

using namespace VOZD;
using namespace fscut3_test;
using redo_test::Bytes;
using redo_test::Record;
using Range = testing_dev::FileDevice::Range;

constexpr uint32_t kSchema = 0xE110;  // 64-bit keys, known to every start
constexpr uint64_t kTableId = 2000;
constexpr uint32_t kPage = 4096;
constexpr int kMostWrites = 3000;
// The keys the log names; the rows an uncut replay leaves.
const std::vector<uint64_t> kKeys = {1, 2, 3, 4};
const std::vector<uint8_t> kReplayed = {0x11, 0, 0x33, 0x44};

bool WriteAt(const std::string& path, uint64_t offset, const Bytes& bytes) {
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) {
        return false;
    }
    const bool ok =
        ::pwrite(fd, bytes.data(), bytes.size(), off_t(offset)) == ssize_t(bytes.size());
    return ::close(fd) == 0 && ok;
}

// One start of the image in this process, shut down at the end.
struct Started {
    Started(const std::string& path, bool readOnly) : device(path, Options()) {
        volume = CFileSystemRefs::Create(svc.mm, svc.strings, nullptr, svc.log);
        if (volume == nullptr) {
            return;
        }
        volume->AttachDevice(&device);
        volume->SetReadOnlyMount(readOnly);
        ctx = volume->GetVolumeContext();
        status = volume->InitFromBoot(false, nullptr);
        if (status == api::kOk) {
            status = volume->Start(ctx, nullptr, 0, 0, nullptr);
        }
    }
    ~Started() {
        if (volume != nullptr) {
            if (status == api::kOk) {
                EXPECT_EQ(volume->Shutdown(ctx, 2, nullptr, 0), api::kOk) << svc.Lines();
            }
            volume->Destroy();
        }
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;

    static testing_dev::FileDevice::Options Options() {
        testing_dev::FileDevice::Options o;
        o.create = false;
        return o;
    }
    // The first byte of each key's value in the log's table (0: absent).
    std::vector<uint8_t> Rows(const std::vector<uint64_t>& keys) {
        std::vector<uint8_t> out;
        CmsBPlusTable* table = nullptr;
        const Result st =
            volume->CreateDurableTableObject(&table, ctx, kTableId, kSchema, true, false);
        for (uint64_t k : keys) {
            uint8_t value = 0;
            if (st == api::kOk) {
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
    Result status = api::kErrInvalid;
};

Record Insert(uint64_t clock, uint64_t key, uint8_t fill, uint32_t flags) {
    Record r;
    r.operation = kRefs3RedoInsertRow;
    r.flags = flags;
    r.clock = clock;
    r.keys = {redo_test::RootKey(kSchema, 0, kTableId)};
    r.fields = {redo_test::U64(key), Bytes(8, fill)};
    return r;
}

// Formats the image, puts a few files on it and gives it the writer's log;
// empty when all went well, else what went wrong.
std::string MakeLoggedVolume(const std::string& image, const std::string& host, uint32_t cluster) {
    std::string out;
    const std::string script = "{ set -e; h=" + Quote(host) + "; mkdir -p $h/keep/deep; " +
                               "head -c 300000 /dev/urandom >$h/keep/big.bin; " +
                               "printf kept >$h/keep/deep/k.txt; " + Vozdfs() + " format " +
                               Quote(image) + " 512M --refs3 --cluster " + std::to_string(cluster) +
                               "; " + Vozdfs() + " put " + Quote(image) + " $h /; } 2>&1";
    if (RunShell(script, &out) != 0) {
        return out;
    }
    refs3_test::LogState state;
    uint64_t clock = 0;
    {
        Started s(image, false);
        if (s.status != api::kOk) {
            return "the first start: " + s.svc.Lines();
        }
        state = refs3_test::LogStateOf(s.volume);
        state.oldestLsn = s.volume->GetOldestLsn();
        clock = s.volume->GetRestartClock();
        if (!state.logOpen || state.place.pageCount <= 2) {
            return "the volume has no log";
        }
    }
    // The log starts where the last checkpoint says a restart begins.
    const SmsLsn start = state.oldestLsn != 0 ? state.oldestLsn : 1;
    refs3_test::ControlFields f;
    f.startLsn = start;
    f.endLsn = start;
    refs3_test::LogWriter w(state.place, f, start);
    Record create;
    create.operation = kRefs3RedoCreateTable;
    create.flags = kRefs3RedoBegin;
    create.clock = clock;
    create.keys = {redo_test::RootKey(kSchema, 0, kTableId)};
    w.Append(
        redo_test::Payload({redo_test::Block({create, Insert(clock, 1, 0x11, kRefs3RedoEnd)})}));
    w.Append(redo_test::Payload({redo_test::Block({Insert(clock, 3, 0x33, kRefs3RedoBegin)})}));
    w.Append(redo_test::Payload({redo_test::Block({Insert(clock, 4, 0x44, kRefs3RedoEnd)})}));
    w.Append(redo_test::Payload({redo_test::Block({Insert(clock, 2, 0x22, kRefs3RedoBegin)})}));
    for (uint64_t page : state.place.controlPage) {
        if (!WriteAt(image, page * kPage, refs3_test::MakeControlPage(state.place, f))) {
            return "control page not written";
        }
    }
    for (const auto& write : w.Writes()) {
        if (!WriteAt(image, write.offset, write.bytes)) {
            return "log entry not written";
        }
    }
    return std::string();
}

// The files on the volume (SHA-256 by path, vozdfs sums).
std::map<std::string, std::string> Files(const std::string& image, std::string* text) {
    std::map<std::string, std::string> out;
    if (RunShell(Vozdfs() + " sums " + Quote(image) + " / 2>&1", text) != 0) {
        out["(unreadable)"] = *text;
        return out;
    }
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
        const size_t tab = line.find('\t');
        out[tab == 64 ? line.substr(tab + 1) : "(line) " + line] = line.substr(0, tab);
    }
    return out;
}

// A file device that trims for real: a discarded range reads as zeros
// until it is written again, and each read of such a range is counted.
struct TrimmingDevice : testing_dev::FileDevice {
    using FileDevice::FileDevice;
    api::Result DiscardRange(const uint64_t& offset, const uint64_t& length) override {
        if (offset > GetNumberOfBytes() || length > GetNumberOfBytes() - offset) {
            return api::kErrNotSupported;
        }
        const std::vector<uint8_t> zeros(length, 0);
        if (::pwrite(fd, zeros.data(), length, off_t(offset)) != ssize_t(length)) {
            return api::kErrWrite;
        }
        trimmed.push_back({offset, length});
        return api::kOk;
    }
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t flags) override {
        const api::Result r = FileDevice::WriteBytes(offset, buffer, length, flags);
        if (r == api::kOk) {
            // What is written again is no longer trimmed (whole ranges
            // only: the engine rewrites whole pages).
            std::erase_if(trimmed, [&](const Range& t) {
                return offset <= t.offset && t.offset + t.length <= offset + length;
            });
        }
        return r;
    }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                          uint32_t flags) override {
        for (const Range& t : trimmed) {
            if (buffer != nullptr && offset < t.offset + t.length && t.offset < offset + length) {
                trimmedReads.push_back({offset, length});
            }
        }
        return FileDevice::ReadBytes(offset, buffer, length, flags);
    }
    std::vector<Range> trimmed;
    std::vector<Range> trimmedReads;
};

// The mount a changing vozdfs command makes (the framework's Init, which
// replays the log), then its flush, on a device that trims: the flush after
// the replay reads no cluster it trimmed and the rows are there after.
TEST(Refs3ReplayTrim, TheFlushAfterAReplayReadsNoTrimmedCluster) {
    plat::testing::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string image = dir / "logged.img";
    const std::string made = MakeLoggedVolume(image, dir / "host", 4096);
    ASSERT_TRUE(made.empty()) << made;
    {
        testing_services::EngineServices svc;
        TrimmingDevice device(image, Started::Options());
        ASSERT_TRUE(device.ok());
        CFileSystemRefs* volume = CFileSystemRefs::Create(svc.mm, svc.strings, nullptr, svc.log);
        ASSERT_NE(volume, nullptr);
        api::IDeviceRWBlock* devices[1] = {&device};
        uint64_t report = 0;
        EXPECT_EQ(volume->Init(devices, 1, 0, &report), api::kOk) << svc.Lines();
        EXPECT_EQ(report & kRefs3MountJournalReplayed, kRefs3MountJournalReplayed);
        if (volume->GetRoot() != nullptr) {
            EXPECT_EQ(volume->GetRoot()->Flush(false), api::kOk) << svc.Lines();
        }
        EXPECT_EQ(volume->Flush(true), api::kOk) << svc.Lines();
        for (const Range& r : device.trimmedReads) {
            ADD_FAILURE() << "read of a trimmed range at cluster " << r.offset / 4096 << " (+"
                          << r.length << " bytes)";
        }
        volume->Destroy();
    }
    Started s(image, true);
    ASSERT_EQ(s.status, api::kOk) << s.svc.Lines();
    EXPECT_EQ(s.Rows(kKeys), kReplayed);
}

// A sweep's share: the cluster size and the k it cuts (shard, shard +
// shards, ...), so that each share is a ctest entry of its own.
struct Share {
    bool mkdir;  // the command cut is `mkdir /m`, else `replay`
    uint32_t cluster;
    int shard;  // 1-based
    int shards;
};

class Refs3ReplayCut : public ::testing::TestWithParam<Share> {};

TEST_P(Refs3ReplayCut, EveryCutReplaysToTheSameRows) {
    if (!refs3_test::HaveChecker()) {
        ORV_TOOL_MISSING("python3-crcmod is not installed");
    }
    const bool mkdir = GetParam().mkdir;
    const uint32_t cluster = GetParam().cluster;
    const int shard = GetParam().shard;
    const int shards = GetParam().shards;
    plat::testing::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string base = dir / "base.img";
    const std::string image = dir / "cut.img";
    const std::string made = MakeLoggedVolume(base, dir / "host", cluster);
    ASSERT_TRUE(made.empty()) << made;
    std::string out;
    const std::map<std::string, std::string> files = Files(base, &out);
    ASSERT_EQ(files.size(), 2u) << out;
    // A read-only look replays nothing: the log waits.
    {
        Started s(base, true);
        ASSERT_EQ(s.status, api::kOk) << s.svc.Lines();
        EXPECT_EQ(s.volume->GetLogReport() & kRefs3MountJournalNotReplayed,
                  kRefs3MountJournalNotReplayed);
        EXPECT_EQ(s.Rows(kKeys), std::vector<uint8_t>(kKeys.size(), 0));
    }

    auto replay = [&](int cutAfter) {
        const std::string cut = cutAfter != 0 ? " --cut-after " + std::to_string(cutAfter) : "";
        return RunShell(Vozdfs() + " replay" + cut + " " + Quote(image) + " 2>&1", &out);
    };
    // The command the sweep cuts.
    auto command = [&](int cutAfter) {
        if (!mkdir) {
            return replay(cutAfter);
        }
        return RunShell(Vozdfs() + " mkdir --cut-after " + std::to_string(cutAfter) + " " +
                            Quote(image) + " /m 2>&1",
                        &out);
    };
    // Whether the volume shows the folder the mkdir makes.
    auto hasFolder = [&] {
        std::string listing;
        return RunShell(Vozdfs() + " ls " + Quote(image) + " / 2>&1", &listing) == 0 &&
               listing.find("\t/m\n") != std::string::npos;
    };
    auto copyBase = [&] {
        return RunShell("cp --sparse=always " + Quote(base) + " " + Quote(image), &out) == 0;
    };
    // After a replay (cut or not) the next one works and the volume holds
    // the replayed rows, is sound and keeps its files.
    auto expectReplayed = [&] {
        EXPECT_EQ(replay(0), 0) << "the next replay:\n" << out;
        {
            Started s(image, true);
            ASSERT_EQ(s.status, api::kOk) << s.svc.Lines();
            EXPECT_EQ(s.volume->GetLogReport() & kRefs3MountJournalNotReplayed, 0u)
                << "a log is still pending";
            EXPECT_EQ(s.Rows(kKeys), kReplayed);
        }
        ExpectChecksClean(image, cluster);
        EXPECT_EQ(Files(image, &out), files) << out;
    };

    ASSERT_TRUE(copyBase()) << out;
    ASSERT_EQ(mkdir ? command(kMostWrites) : replay(0), 0) << out;
    expectReplayed();
    EXPECT_EQ(hasFolder(), mkdir);
    ASSERT_FALSE(::testing::Test::HasFailure());

    int cuts = 0;
    int k = shard;
    for (; k <= kMostWrites; k += shards) {
        SCOPED_TRACE(std::string(mkdir ? "mkdir" : "replay") + " cut after write " +
                     std::to_string(k));
        ASSERT_TRUE(copyBase()) << out;
        const int status = command(k);
        const bool cut = status == kCutExit;
        if (!cut) {
            EXPECT_EQ(status, 0) << out;
        }
        expectReplayed();
        if (!cut) {
            EXPECT_EQ(hasFolder(), mkdir);
        }
        if (::testing::Test::HasFailure() || !cut) {
            break;
        }
        ++cuts;
    }
    if (shard == 1) {
        EXPECT_GT(k, 1) << "the command wrote nothing";
    }
    EXPECT_LE(k, kMostWrites);
    std::cout << (mkdir ? "mkdir" : "replay") << ", " << cluster << "-byte clusters, share "
              << shard << " of " << shards << ": " << cuts
              << " cuts, the command ends before write " << k << "\n";
}

std::vector<Share> Shares() {
    std::vector<Share> out;
    for (int i = 1; i <= 8; ++i) {
        out.push_back({false, 4096, i, 8});
    }
    for (int i = 1; i <= 4; ++i) {
        out.push_back({false, 65536, i, 4});
    }
    for (int i = 1; i <= 4; ++i) {
        out.push_back({true, 65536, i, 4});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Clusters, Refs3ReplayCut, ::testing::ValuesIn(Shares()),
                         [](const ::testing::TestParamInfo<Share>& info) {
                             return std::string(info.param.mkdir ? "mkdir_" : "replay_") +
                                    (info.param.cluster == 4096 ? "c4k_" : "c64k_") +
                                    std::to_string(info.param.shard) + "of" +
                                    std::to_string(info.param.shards);
                         });

}  // namespace
