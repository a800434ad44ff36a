// The file-sync entries: argument refusals, the tracker-driven sync over
// NTFS volumes made by mkntfs, and the sync state of a mounted volume
// against trees saved before and after changes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/time_manager.h"
#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "enginetest/mem_device.h"
#include "fixture_tree.h"
#include "ite/file_sync.h"
#include "ite/ufile_tree.h"
#include "testing/sample_machine.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/facade/vozd.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using testing_services::EngineServices;

// Gives the sync entries a registry with a time service. The entries look the clock up there, so a
// test can take it away and put it back to see the refusal.
class FileSyncEntry : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_EQ(core::TimeManager::Create(&clock), 0);
        env.registry->SaveInterface(api::kSvcTime, clock);
    }
    void TearDown() override {
        // Withdrawn before the clock is destroyed, so the registry never holds a dead pointer.
        env.registry->SaveInterface(api::kSvcTime, nullptr);
        clock->Destroy();
    }

    EngineServices env{false};
    api::ITime* clock = nullptr;
};

// Each call breaks one rule and must be refused with the listed code. The devices count their
// reads and writes, and the sum checked at the end proves that the refusal came before any access.
TEST_F(FileSyncEntry, RefusalsTouchNoDevice) {
    testing_dev::MemDevice src(1 << 20, 512), dst(1 << 20, 512), tmp(1 << 20, 512);
    // Stands for a mounted file system: never dereferenced on these paths.
    auto* fs = reinterpret_cast<VOZD::CFileSystem*>(&src);
    struct Case {
        const char* what;
        api::IDeviceRWBlock* source;
        VOZD::CFileSystem* sourceFs;
        api::IDeviceRWBlock* target;
        api::IDeviceRWBlock* temp;
        uint32_t method;
        api::Result want;
    };
    // Methods 1 and 4 are refused as unsupported, while 0, 2 and 3 get as far as the argument
    // checks. A file system as the source is refused with method 3 but works with method 0, as
    // FromAMountedFileSystem shows; that test also passes no temporary device, which a source
    // device with method 0 may not do here.
    const Case cases[] = {
        {"sectors method", &src, nullptr, &dst, &tmp, 1, api::kErrNotSupported},
        {"method above the hashes", &src, nullptr, &dst, &tmp, 4, api::kErrNotSupported},
        {"source device and file system", &src, fs, &dst, &tmp, 0, api::kErrInvalid},
        {"no source at all", nullptr, nullptr, &dst, &tmp, 0, api::kErrInvalid},
        {"hashes without a source device", nullptr, fs, &dst, &tmp, 3, api::kErrInvalid},
        {"no target", &src, nullptr, nullptr, &tmp, 2, api::kErrInvalid},
        {"no temporary device for the restart record", &src, nullptr, &dst, nullptr, 0,
         api::kErrNoRoom},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(
            ite::ITE_FileSync(env.registry, c.source, c.sourceFs, nullptr, nullptr, c.target,
                              nullptr, 1, nullptr, c.temp, nullptr, nullptr, nullptr, c.method),
            c.want);
    }
    EXPECT_EQ(ite::ITE_FileSync(nullptr, &src, nullptr, nullptr, nullptr, &dst, nullptr, 1, nullptr,
                                &tmp, nullptr, nullptr, nullptr, 0),
              api::kErrInvalid);
    // No time service.
    env.registry->SaveInterface(api::kSvcTime, nullptr);
    // The arguments are otherwise complete, so only the absent clock can cause the refusal. It is
    // put back right after, or the calls below could fail for the same reason.
    EXPECT_EQ(ite::ITE_FileSync(env.registry, &src, nullptr, nullptr, nullptr, &dst, nullptr, 1,
                                nullptr, &tmp, nullptr, nullptr, nullptr, 0),
              api::kErrInvalid);
    env.registry->SaveInterface(api::kSvcTime, clock);

    fixture::MemIndexFile index;
    // These stubs set none of their outputs. They only fill the callback slots, so that each case
    // lacks just one of the two.
    auto names = [](uint64_t, uint64_t, const void**, uint8_t*) -> api::Result { return api::kOk; };
    auto data = [](uint64_t, uint64_t, uint64_t, uint64_t*, uint64_t*) -> api::Result {
        return api::kOk;
    };
    struct CdpCase {
        const char* what;
        VOZD::CFileSystem* sourceFs;
        api::IIndexFile* previous;
        uint64_t count;
        ite::CdpNameFn names;
        ite::CdpDataFn data;
        api::Result want;
    };
    // The first two cases pass a count of 0, so their null callbacks are not what is refused. The
    // last two announce 2 files, which makes both callbacks necessary.
    const CdpCase cdp[] = {
        {"a file system as the source", fs, &index, 0, nullptr, nullptr, api::kErrNotSupported},
        {"no previous index", nullptr, nullptr, 0, nullptr, nullptr, api::kErrInvalid},
        {"files without a name callback", nullptr, &index, 2, nullptr, data, api::kErrInvalid},
        {"files without a data callback", nullptr, &index, 2, names, nullptr, api::kErrInvalid},
    };
    for (const CdpCase& c : cdp) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ite::ITE_FileSyncCdp(env.registry, 0, c.previous, &src, c.sourceFs, &dst, nullptr,
                                       1, nullptr, &tmp, nullptr, nullptr, nullptr, 0, c.count,
                                       c.names, c.data),
                  c.want);
    }
    // A starting value other than zero shows that the entry itself wrote the 0.
    uint32_t state = 7;
    EXPECT_EQ(ite::ITE_CheckSyncState(env.registry, nullptr, nullptr, nullptr, nullptr, 0, 1,
                                      nullptr, nullptr, 0, nullptr, &state),
              api::kErrInvalid);
    EXPECT_EQ(state, 0u);  // written also on failure
    state = 7;
    EXPECT_EQ(ite::ITE_FBMarkChangedFiles(env.registry, nullptr, nullptr, nullptr, 1, nullptr,
                                          nullptr, &state),
              api::kErrInvalid);
    EXPECT_EQ(state, 0u);
    EXPECT_EQ(src.reads + src.writes + dst.reads + dst.writes + tmp.reads + tmp.writes, 0);
}

// Two NTFS volumes of the same files: the source, and the target made as
// its copy before the source changed.
class SyncVolumes : public FileSyncEntry {
public:
    // gtest calls only the most derived SetUp, so the base one has to be called here to register
    // the clock. TearDown is inherited.
    void SetUp() override {
        FileSyncEntry::SetUp();
        ORV_REQUIRE_TOOL("mkntfs", "ntfscat", "ntfsfix");
        src = dir / "src.img";
        dst = dir / "dst.img";
        const std::string host = dir / "host";
        // The target is a byte copy of the finished source, so both volumes start with the same
        // records and times, and later differences come only from what a test does to them. At
        // 4096 bytes a cluster, the 70000 bytes of a.bin span 18 clusters, which leaves room to
        // change one in the middle. The && chain makes any failed step fail the assertion.
        ASSERT_EQ(RunShell("mkdir -p " + Quote(host + "/d") + " && head -c 70000 /dev/urandom > " +
                           Quote(host + "/a.bin") + " && head -c 900 /dev/urandom > " +
                           Quote(host + "/d/b.txt") + " && truncate -s 32M " + Quote(src) +
                           " && mkntfs -q -F -Q -c 4096 " + Quote(src) + " >/dev/null 2>&1 && " +
                           VOZDFS + " put " + Quote(src) + " " + Quote(host) + " / && cp " +
                           Quote(src) + " " + Quote(dst)),
                  0);
    }
    std::string Sha(const std::string& image, const std::string& path) {
        std::string out;
        plat::testing::RunShellStdout(
            "ntfscat " + Quote(image) + " " + Quote(path) + " | sha256sum", &out);
        // sha256sum prints 64 hex digits followed by a file name; only the digits are kept.
        return out.substr(0, 64);
    }
    // The tree of a volume saved into `index`.
    void SaveTree(const std::string& image, fixture::MemIndexFile* index) {
        // Opened read-only, so saving a tree cannot alter the image. The index is not rewound
        // here: callers do that before they pass it to an entry as the earlier tree.
        testing_dev::FileDevice device(image, testing_dev::FileDevice::Options{512, true, false});
        ASSERT_EQ(ite::ITE_SaveIndexFile(env.registry, &device, index, 0, 1, nullptr, nullptr),
                  api::kOk);
    }

    const std::string VOZDFS = Quote(plat::testing::Vozdfs());
    plat::testing::TempDir dir;
    std::string src, dst;
};

// The tracker's view of what changed: a list of names, then byte ranges.
struct Tracker {
    // A null entry, like an index past the end, is reported as a null name.
    std::vector<const char*> names;
    // The indexes the sync asked for, in call order, so a test can check where it stopped and
    // which files it wanted data for.
    std::vector<uint64_t> askedNames;
    std::vector<uint64_t> askedData;
    uint64_t from = 0, length = 0;

    static api::Result Name(uint64_t context, uint64_t index, const void** name, uint8_t* kind) {
        // The context is the tracker's own address passed as an integer, so the tracker must
        // outlive the sync call.
        auto* t = reinterpret_cast<Tracker*>(context);
        t->askedNames.push_back(index);
        *name = index < t->names.size() ? t->names[index] : nullptr;
        *kind = 1;
        return api::kOk;
    }
    static api::Result Data(uint64_t context, uint64_t index, uint64_t from, uint64_t* start,
                            uint64_t* length) {
        auto* t = reinterpret_cast<Tracker*>(context);
        t->askedData.push_back(index);
        // One range is served for whichever file is asked about. With 8192 and 4096, a query from
        // 0 gets that range, and a query from 12288, its end, gets length 0: nothing more.
        if (from <= t->from) {
            *start = t->from;
            *length = t->length;
        } else {
            *length = 0;
        }
        return api::kOk;
    }
};

TEST_F(SyncVolumes, TrackerNamesTheChangedFilesAndTheirRanges) {
    fixture::MemIndexFile previous;
    SaveTree(dst, &previous);
    previous.Rewind();
    // Changed in place, times and size kept: only the tracker knows.
    ASSERT_EQ(
        RunShell("head -c 4096 /dev/urandom | " + VOZDFS + " write " + Quote(src) + " /a.bin 8192"),
        0);
    // Guards the test itself: if the write had changed nothing, the equal hashes at the end would
    // prove nothing.
    ASSERT_NE(Sha(src, "/a.bin"), Sha(dst, "/a.bin"));
    Tracker tracker;
    // Index 0 is a name the volume lacks, 1 is the changed file and 2 ends the list. The count
    // passed is still 4, so "/d/b.txt" at index 3 would be asked for if the null did not stop the
    // walk.
    tracker.names = {"/not/there.bin", "/a.bin", nullptr, "/d/b.txt"};
    tracker.from = 8192;
    tracker.length = 4096;
    testing_dev::FileDevice source(src, testing_dev::FileDevice::Options{512, true, false});
    testing_dev::FileDevice target(dst, testing_dev::FileDevice::Options{512, false, false});
    ASSERT_EQ(ite::ITE_FileSyncCdp(env.registry, 0, &previous, &source, nullptr, &target, nullptr,
                                   1, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   reinterpret_cast<uint64_t>(&tracker), 4, &Tracker::Name,
                                   &Tracker::Data),
              api::kOk)
        << env.Lines();
    // A null name ends the list; a name the source lacks is passed over.
    EXPECT_EQ(tracker.askedNames, (std::vector<uint64_t>{0, 1, 2}));
    // Only index 1, a.bin, may lead to a data query; the name that was not found must not. The
    // check for a non-empty list below keeps this loop from passing without having looked at
    // anything.
    for (uint64_t i : tracker.askedData)
        EXPECT_EQ(i, 1u);
    EXPECT_FALSE(tracker.askedData.empty());
    EXPECT_EQ(Sha(dst, "/a.bin"), Sha(src, "/a.bin"));
    EXPECT_EQ(Sha(dst, "/d/b.txt"), Sha(src, "/d/b.txt"));
    // With -n ntfsfix only checks and writes nothing, so it judges the volume just as the sync
    // left it.
    EXPECT_EQ(RunShell("ntfsfix -n " + Quote(dst) + " >/dev/null"), 0);
}

// A mounted volume of an image, lent to the state entries.
class MountedImage {
public:
    // A constructor cannot use ASSERT, so the result of the mount goes into `ok`, which tests
    // check before they use Fs(). The device is declared before the volume and therefore outlives
    // it.
    MountedImage(EngineServices& env, const std::string& image, bool writable)
        : m_device(image, testing_dev::FileDevice::Options{512, !writable, false}),
          m_volume(env.mm, env.registry) {
        api::IDeviceRWBlock* devices[1] = {&m_device};
        uint64_t type = 0, status = 0;
        ok = m_volume.Init(devices, 1, 0x1F2FE, &type, 0, &status) == api::kOk;
    }
    ~MountedImage() { m_volume.Dtor(); }
    VOZD::CFileSystem* Fs() { return m_volume.GetFileSystem(); }
    bool ok = false;

private:
    testing_dev::FileDevice m_device;
    VOZD::CVOZD m_volume;
};

// One saved tree is compared twice: with the unchanged volume, then after a file was added and
// another removed. The first mount ends with its block, before the tool writes to the image, and a
// second mount then reads the new contents.
TEST_F(SyncVolumes, StateOfAMountedVolumeAgainstSavedTrees) {
    fixture::MemIndexFile before;
    SaveTree(src, &before);
    {
        MountedImage m(env, src, false);
        ASSERT_TRUE(m.ok);
        // The entries borrow the mounted file system, so the root's open count must be the same
        // afterwards; a higher one would mean a reference was not given back.
        const int32_t opened = m.Fs()->GetRoot()->GetOpenCount();
        uint32_t state = 7;
        fixture::MemIndexFile out;
        // Each comparison reads the index through, so it is rewound before every use.
        before.Rewind();
        ASSERT_EQ(ite::ITE_CheckSyncState(env.registry, m.Fs(), &before, nullptr, &out, 0, 1,
                                          nullptr, nullptr, 0, nullptr, &state),
                  api::kOk)
            << env.Lines();
        EXPECT_EQ(state, 0u);
        EXPECT_GE(out.Find("Pfn:"), 0);
        EXPECT_EQ(m.Fs()->GetRoot()->GetOpenCount(), opened);
        // Everything excluded: an empty selection.
        const char everything[] = "/*\0";
        before.Rewind();
        ASSERT_EQ(ite::ITE_CheckSyncState(env.registry, m.Fs(), &before, nullptr, nullptr, 0, 1,
                                          everything, nullptr, 0, nullptr, &state),
                  api::kOk);
        EXPECT_NE(state & 0x2, 0u);
    }
    // A new file and a deleted one since the saved tree.
    ASSERT_EQ(RunShell("echo new > " + Quote(dir / "new.txt") + " && " + VOZDFS + " put " +
                       Quote(src) + " " + Quote(dir / "new.txt") + " /new.txt && " + VOZDFS +
                       " rm " + Quote(src) + " /d/b.txt"),
              0);
    MountedImage m(env, src, false);
    ASSERT_TRUE(m.ok);
    uint32_t state = 0;
    before.Rewind();
    ASSERT_EQ(ite::ITE_CheckSyncState(env.registry, m.Fs(), &before, nullptr, nullptr, 0, 1,
                                      nullptr, nullptr, 0, nullptr, &state),
              api::kOk);
    // Comparing with the whole mask requires both bits. 0x0440 and 0x2040 share 0x40, so a state
    // of 0x0440 would pass this check and fail the next; both together need at least 0x2440.
    EXPECT_EQ(state & 0x0440, 0x0440u) << std::hex << state;  // new here
    EXPECT_EQ(state & 0x2040, 0x2040u) << std::hex << state;  // only in the saved tree
    fixture::MemIndexFile marked;
    state = 0;
    before.Rewind();
    ASSERT_EQ(ite::ITE_FBMarkChangedFiles(env.registry, m.Fs(), &before, &marked, 1, nullptr,
                                          nullptr, &state),
              api::kOk);
    EXPECT_NE(state & 0x40, 0u) << std::hex << state;
    EXPECT_GE(marked.Find("Pfn:"), 0);
    // Against a tree of itself nothing is marked.
    fixture::MemIndexFile now;
    // Saved through a second, read-only device while the volume is mounted read-only, so both see
    // the same contents.
    SaveTree(src, &now);
    now.Rewind();
    // `state` still holds the non-zero result of the call above, so the 0 expected below has to
    // come from this call.
    ASSERT_EQ(ite::ITE_FBMarkChangedFiles(env.registry, m.Fs(), &now, nullptr, 1, nullptr, nullptr,
                                          &state),
              api::kOk);
    EXPECT_EQ(state, 0u);
}

// A mounted source: the data goes through its library straight onto the
// target, and the target's tree is saved afterwards.
TEST_F(SyncVolumes, FromAMountedFileSystem) {
    // The source gains one file and loses another after the copy was made, so the sync has to both
    // add and delete on the target, while b.txt stays as it was.
    ASSERT_EQ(RunShell("head -c 30000 /dev/urandom > " + Quote(dir / "c.bin") + " && " + VOZDFS +
                       " put " + Quote(src) + " " + Quote(dir / "c.bin") + " /d/c.bin && " +
                       VOZDFS + " rm " + Quote(src) + " /a.bin"),
              0);
    // Outlives the block below, because it is checked after the mount and the target device are
    // gone.
    fixture::MemIndexFile saved;
    {
        MountedImage m(env, src, false);
        ASSERT_TRUE(m.ok);
        const int32_t opened = m.Fs()->GetRoot()->GetOpenCount();
        testing_dev::FileDevice target(dst, testing_dev::FileDevice::Options{512, false, false});
        // There is no source device and no temporary device; with a mounted source and method 0
        // the entry accepts both as null.
        ASSERT_EQ(ite::ITE_FileSync(env.registry, nullptr, m.Fs(), nullptr, nullptr, &target,
                                    &saved, 1, nullptr, nullptr, nullptr, nullptr, nullptr, 0),
                  api::kOk)
            << env.Lines();
        EXPECT_EQ(m.Fs()->GetRoot()->GetOpenCount(), opened);
    }
    // Checked after the block, when the target device is closed, so the outside tools read the
    // finished image.
    EXPECT_EQ(Sha(dst, "/d/c.bin"), Sha(src, "/d/c.bin"));
    EXPECT_EQ(Sha(dst, "/d/b.txt"), Sha(src, "/d/b.txt"));
    // ntfscat has to fail here: the file deleted from the source must be gone from the target too.
    EXPECT_NE(RunShell("ntfscat " + Quote(dst) + " /a.bin >/dev/null 2>&1"), 0);
    EXPECT_EQ(RunShell("ntfsfix -n " + Quote(dst) + " >/dev/null"), 0);
    EXPECT_GE(saved.Find("Pfn:"), 0);
}

}  // namespace
