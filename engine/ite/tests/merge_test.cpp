// The merge of two adjacent volumes before it writes anything: its refusals,
// the extension of the target (up to the driver's limit) and the replay of
// a target journal that is not empty, all inside the protected view; then
// the folder the source's files land in for each string kind, on volumes
// made by mkntfs and read by sleuthkit. The merge of a partitioned disk,
// its checks and its cuts are the orv_copy merge tool test.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/api/message.h"
#include "core/time_manager.h"
#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "enginetest/mem_device.h"
#include "ite/restructure.h"
#include "ite/rw_views.h"
#include "testing/tools.h"
#include "vozd/src/dummy_fs.h"
#include "vozd/src/facade/fs_types.h"
#include "vozd/src/fs_ioctl.h"

namespace {

using testing_dev::MemDevice;
using testing_services::EngineServices;

constexpr uint32_t kSector = 512;
constexpr char kMagic[8] = {'M', 'T', 'E', 'S', 'T', 'F', 'S', '1'};
constexpr uint32_t kMaxEntries = 4;

// Sector 0: a magic, the journal's entries and their home sectors; entry
// i's data is sector 1 + i. A writable mount of a volume whose journal has
// entries answers that it needs recovery.
struct Header {
    char magic[8];
    uint32_t entries;
    uint32_t reserved;
    uint64_t home[kMaxEntries];
};

enum class ReplayMode { Replays, ClearsWithoutReplay, NoControl };

// What the driver saw, for the test to check.
struct Seen {
    ReplayMode mode = ReplayMode::Replays;
    uint64_t limit = 0;          // code 29's answer
    uint64_t clusters = 0;       // the volume's clusters of 512 bytes
    uint64_t extendedTo = 0;     // code 30's size, 0 when not asked
    bool replayedFirst = false;  // at the extension, every entry was home
    int resets = 0;
    int resetsOnWritable = 0;  // resets asked of a writable mount
};
Seen g_seen;

class MergeTestFs final : public VOZD::CDummyFileSystem {
public:
    using CDummyFileSystem::CDummyFileSystem;
    static VOZD::CFileSystem* Create(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                                     api::ITime* time, api::IBaseLog* log) {
        return new (mm) MergeTestFs(mm, sm, time, log);
    }
    void Destroy() override { delete this; }
    api::Result Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t flags,
                     uint64_t*) override {
        if (devices == nullptr || count == 0 || devices[0] == nullptr)
            return api::kErrInvalid;
        SetDevices(devices, count, flags);
        m_pDevice = devices[0];
        std::vector<uint8_t> sector(kSector);
        const api::Result r = m_pDevice->ReadBytes(0, sector.data(), kSector, 0);
        std::memcpy(&m_header, sector.data(), sizeof(m_header));
        if (r != api::kOk || std::memcmp(m_header.magic, kMagic, sizeof(kMagic)) != 0)
            return api::kErrNotRecognised;
        m_writable = !m_pDevice->IsReadOnly();
        if (m_header.entries != 0 && m_writable)
            return api::kErrJournalNotEmpty;
        if (m_pRoot == nullptr)
            SetRoot(VOZD::CDummyDir::Create(m_pMM));
        return api::kOk;
    }
    api::Result GetVolumeInfo(uint64_t*, uint64_t* clusters, uint32_t* clusterBytes, void*,
                              uint32_t, uint32_t*, uint8_t, void*, uint32_t, VOZD::VolumeState*,
                              uint32_t*) override {
        if (clusters != nullptr)
            *clusters = g_seen.clusters;
        if (clusterBytes != nullptr)
            *clusterBytes = kSector;
        return api::kOk;
    }
    api::Result IoControl(uint64_t code, const void* in, size_t inLength, void* out, size_t,
                          size_t* returned) override {
        switch (code) {
            case VOZD::kIoFsResetLog:
                return Reset();
            case VOZD::kIoQueryFsExtend:
                std::memcpy(out, &g_seen.limit, 8);
                *returned = 8;
                return api::kOk;
            case VOZD::kIoFsExtend: {
                if (inLength < VOZD::VOZD_FS_EXTEND::kLeastBytes)
                    return api::kErrInvalid;
                VOZD::VOZD_FS_EXTEND request{};
                std::memcpy(&request, in, VOZD::VOZD_FS_EXTEND::kLeastBytes);
                g_seen.extendedTo = request.newSize;
                g_seen.replayedFirst = m_header.entries == 0 && AllHome();
                // The size asked must be there to write into.
                std::vector<uint8_t> last(kSector, 0xEE);
                return m_pDevice->WriteBytes(request.newSize - kSector, last.data(), kSector, 0);
            }
            default:
                return api::kErrNotSupported;
        }
    }
    const char* GetFsName() const override { return "mtest"; }

    // The journal's entries as MakeTarget lays them out.
    static uint8_t EntryByte(uint32_t i) { return static_cast<uint8_t>(0xA0 + i); }
    static uint64_t Home(uint32_t i) { return 20 + i; }

private:
    ~MergeTestFs() override = default;
    api::Result Reset() {
        ++g_seen.resets;
        if (m_writable)
            ++g_seen.resetsOnWritable;
        if (g_seen.mode == ReplayMode::NoControl)
            return api::kErrNotSupported;
        std::vector<uint8_t> block(kSector);
        for (uint32_t i = 0; g_seen.mode == ReplayMode::Replays && i < m_header.entries; ++i) {
            api::Result r =
                m_pDevice->ReadBytes(uint64_t{1 + i} * kSector, block.data(), kSector, 0);
            if (r == api::kOk)
                r = m_pDevice->WriteBytes(m_header.home[i] * kSector, block.data(), kSector, 0);
            if (r != api::kOk)
                return r;
        }
        if (g_seen.mode == ReplayMode::ClearsWithoutReplay)
            return api::kOk;  // forgets nothing on the volume: still not empty
        m_header.entries = 0;
        std::vector<uint8_t> sector(kSector);
        std::memcpy(sector.data(), &m_header, sizeof(m_header));
        return m_pDevice->WriteBytes(0, sector.data(), kSector, 0);
    }
    bool AllHome() {
        std::vector<uint8_t> block(kSector);
        for (uint32_t i = 0; i < kMaxEntries && m_header.home[i] != 0; ++i) {
            if (m_pDevice->ReadBytes(Home(i) * kSector, block.data(), kSector, 0) != api::kOk ||
                block != std::vector<uint8_t>(kSector, EntryByte(i)))
                return false;
        }
        return true;
    }

    Header m_header = {};
    bool m_writable = false;
};

// The test driver on the first type bit the merge mounts with; the
// source is a blank device no driver knows, so every merge here stops at
// the source's scan, after the target's extension.
class MergeFixture : public ::testing::Test {
public:
    static constexpr uint64_t kBit = 0x2;
    void SetUp() override {
        g_seen = Seen{};
        m_previous = VOZD::SetFsFactory(kBit, &MergeTestFs::Create);
        ASSERT_EQ(core::TimeManager::Create(&m_time), api::kOk);
        env.registry->SaveInterface(api::kSvcTime, m_time);
    }
    void TearDown() override {
        VOZD::SetFsFactory(kBit, m_previous);
        env.registry->SaveInterface(api::kSvcTime, nullptr);
        m_time->Destroy();
    }

    // A target of 64 sectors; its journal holds `entries` transactions.
    void MakeTarget(uint32_t entries) {
        std::fill(target.bytes.begin(), target.bytes.end(), 0x11);
        Header h = {};
        std::memcpy(h.magic, kMagic, sizeof(kMagic));
        h.entries = entries;
        for (uint32_t i = 0; i < entries; ++i) {
            h.home[i] = MergeTestFs::Home(i);
            std::memset(target.bytes.data() + (1 + i) * kSector, MergeTestFs::EntryByte(i),
                        kSector);
        }
        std::memset(target.bytes.data(), 0, kSector);
        std::memcpy(target.bytes.data(), &h, sizeof(h));
        original = target.bytes;
    }
    api::Result Merge(uint64_t offset, uint64_t size) {
        return ite::ITE_MergeFs(env.registry, &target, &source, offset, size, 0, nullptr, 1,
                                "/merged", nullptr);
    }

    EngineServices env{false};
    MemDevice target{64 * kSector, kSector};
    MemDevice source{64 * kSector, kSector, /*readOnly=*/true};
    std::vector<uint8_t> original;

private:
    VOZD::FsFactory m_previous = nullptr;
    api::ITime* m_time = nullptr;
};

TEST_F(MergeFixture, BadArgumentsAreRefusedWithNothingWritten) {
    MakeTarget(0);
    g_seen.limit = ~uint64_t{0};
    struct Case {
        const char* what;
        api::Result (*call)(MergeFixture&);
    };
    const Case cases[] = {
        {"no registry",
         [](MergeFixture& f) {
             return ite::ITE_MergeFs(nullptr, &f.target, &f.source, 64, 128, 0, nullptr, 1, nullptr,
                                     nullptr);
         }},
        {"no target",
         [](MergeFixture& f) {
             return ite::ITE_MergeFs(f.env.registry, nullptr, &f.source, 64, 128, 0, nullptr, 1,
                                     nullptr, nullptr);
         }},
        {"no source",
         [](MergeFixture& f) {
             return ite::ITE_MergeFs(f.env.registry, &f.target, nullptr, 64, 128, 0, nullptr, 1,
                                     nullptr, nullptr);
         }},
        {"offset 0", [](MergeFixture& f) { return f.Merge(0, 128); }},
        {"size 0", [](MergeFixture& f) { return f.Merge(64, 0); }},
        {"source past the merged end", [](MergeFixture& f) { return f.Merge(64, 127); }},
        {"offset at the merged end", [](MergeFixture& f) { return f.Merge(128, 128); }},
        {"size overflows in bytes", [](MergeFixture& f) { return f.Merge(64, ~uint64_t{0} / 2); }},
        {"folder with string kind 0",
         [](MergeFixture& f) {
             return ite::ITE_MergeFs(f.env.registry, &f.target, &f.source, 64, 128, 0, nullptr, 0,
                                     "/x", nullptr);
         }},
        {"excludes with string kind 0",
         [](MergeFixture& f) {
             return ite::ITE_MergeFs(f.env.registry, &f.target, &f.source, 64, 128, 0, nullptr, 0,
                                     nullptr, "*.tmp\0");
         }},
    };
    for (const Case& c : cases) {
        g_seen.clusters = 64;
        EXPECT_EQ(c.call(*this), api::kErrInvalid) << c.what;
        EXPECT_EQ(g_seen.extendedTo, 0u) << c.what << ": refused before the extension";
    }
    // A target whose file system reaches into the source's sectors.
    g_seen.clusters = 65;
    EXPECT_EQ(Merge(64, 128), api::kErrInvalid);
    EXPECT_EQ(g_seen.extendedTo, 0u) << "an overlapping target is not extended";
    g_seen.clusters = 64;
    EXPECT_NE(Merge(64, 128), api::kErrInvalid) << "a target ending at the source is merged";
    EXPECT_EQ(g_seen.extendedTo, 128u * kSector);
    EXPECT_EQ(target.writes, 0);
    EXPECT_EQ(target.bytes, original);
}

// The extension asks the smaller of the driver's limit and the merged size;
// it lives in the protected view only, whatever size the view must reach.
TEST_F(MergeFixture, ExtendsToTheMergedSizeOrTheDriversLimit) {
    struct Case {
        uint64_t limit;
        uint64_t size;  // sectors
        uint64_t expected;
    } cases[] = {
        {~uint64_t{0}, 128, 128 * kSector},  // past the target device's end
        {96 * kSector, 128, 96 * kSector},   // the limit is below the merged size
        {128 * kSector, 128, 128 * kSector},
    };
    for (const Case& c : cases) {
        MakeTarget(0);
        g_seen = Seen{};
        g_seen.limit = c.limit;
        const api::Result r = Merge(64, c.size);
        EXPECT_NE(r, api::kOk) << "the blank source cannot be scanned";
        EXPECT_EQ(g_seen.extendedTo, c.expected) << "limit " << c.limit;
        EXPECT_EQ(target.writes, 0);
        EXPECT_EQ(target.bytes, original);
    }
}

// A target journal that is not empty is replayed by the driver (its
// transactions go home) before the log is reset and the volume extended;
// a driver that cannot replay stops the merge; none of it reaches the
// target device.
TEST_F(MergeFixture, ANonEmptyJournalIsReplayedBeforeTheExtension) {
    MakeTarget(3);
    g_seen.limit = ~uint64_t{0};
    EXPECT_NE(Merge(64, 128), api::kOk);
    EXPECT_EQ(g_seen.resets, 1);
    EXPECT_EQ(g_seen.resetsOnWritable, 0) << "reset only on the replaying read-only mount";
    EXPECT_EQ(g_seen.extendedTo, 128u * kSector);
    EXPECT_TRUE(g_seen.replayedFirst) << "every committed transaction home before the extension";
    EXPECT_EQ(target.writes, 0);
    EXPECT_EQ(target.bytes, original);

    struct Case {
        ReplayMode mode;
        const char* what;
    } refusals[] = {
        {ReplayMode::NoControl, "no control to replay with"},
        {ReplayMode::ClearsWithoutReplay, "the journal is still not empty after the reset"},
    };
    for (const Case& c : refusals) {
        MakeTarget(2);
        g_seen = Seen{};
        g_seen.limit = ~uint64_t{0};
        g_seen.mode = c.mode;
        EXPECT_EQ(Merge(64, 128), api::kErrJournalNotEmpty) << c.what;
        EXPECT_EQ(g_seen.extendedTo, 0u) << c.what;
        EXPECT_EQ(target.writes, 0) << c.what;
        EXPECT_EQ(target.bytes, original) << c.what;
    }
}

// Two NTFS volumes of 8 MiB side by side in one file, merged by the entry:
// the folder for each string kind, given or not, with or without its "/".
TEST(MergeFolders, EachStringKindLandsTheFilesInItsFolder) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "fls");
    plat::testing::TempDir temp;
    const std::string dir = temp.path();
    ASSERT_FALSE(dir.empty());
    const std::string base = dir + "/base.img", work = dir + "/work.img", tmp = dir + "/tmp.bin";
    const std::string q = plat::testing::Quote(dir);
    std::string out;
    ASSERT_EQ(plat::testing::RunShell(
                  "cd " + q +
                      " && truncate -s 8M a.img b.img && mkntfs -q -F -Q a.img && mkntfs -q -F "
                      "-Q b.img && head -c 50000 /dev/urandom > f.bin && ntfscp -q b.img f.bin "
                      "f.bin && cat a.img b.img > base.img",
                  &out),
              0)
        << out;
    constexpr uint64_t kHalf = 8 << 11;  // sectors of one volume
    const char16_t wide[] = u"wide";
    struct Case {
        uint8_t kind;
        const void* folder;
        const char* lands;
    } cases[] = {
        {0, nullptr, "merged_files/f.bin"},
        {1, nullptr, "merged_files/f.bin"},
        {2, nullptr, "merged_files/f.bin"},
        {4, nullptr, "merged_files/f.bin"},
        {1, "plain", "plain/f.bin"},
        {1, "/a/b", "a/b/f.bin"},
        {2, wide, "wide/f.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.kind) + " " + c.lands);
        ASSERT_EQ(plat::testing::RunShell("cp " + plat::testing::Quote(base) + " " +
                                          plat::testing::Quote(work) + " && rm -f " +
                                          plat::testing::Quote(tmp) + " && truncate -s 8M " +
                                          plat::testing::Quote(tmp)),
                  0);
        EngineServices env(false);
        api::ITime* time = nullptr;
        ASSERT_EQ(core::TimeManager::Create(&time), api::kOk);
        env.registry->SaveInterface(api::kSvcTime, time);
        struct TimeGoes {
            api::ITime* time;
            ~TimeGoes() { time->Destroy(); }
        } timeGoes{time};
        testing_dev::FileDevice target(work,
                                       testing_dev::FileDevice::Options{512, false, false, false});
        testing_dev::FileDevice temp(tmp,
                                     testing_dev::FileDevice::Options{512, false, false, false});
        ASSERT_TRUE(target.ok() && temp.ok());
        ite::CShiftRWBlock shifted(&target, static_cast<int64_t>(kHalf));
        ite::CSizedRWBlock window(&shifted, kHalf);
        ite::CRoRWBlock source(&window);
        ASSERT_EQ(ite::ITE_MergeFs(env.registry, &target, &source, kHalf, 2 * kHalf, 0, &temp,
                                   c.kind, c.folder, nullptr),
                  api::kOk);
        std::string listed;
        plat::testing::RunShellStdout("fls -r -p -f ntfs " + plat::testing::Quote(work), &listed);
        EXPECT_NE(listed.find(std::string("\t") + c.lands), std::string::npos) << listed;
    }
}

}  // namespace
