/*
 * Drives the CVOZD facade over an in-memory device, mostly with fake drivers placed on the
 * process-wide type table. The first tests script what each fake answers and check which drivers a
 * probe creates, in which order and where it stops. The later ones mount one fake file system and
 * run path, file, search and volume calls against it, comparing the open counts of the directory
 * tree before and after. Since the table is shared state, each helper that replaces a factory puts
 * the saved one back, and a mounted facade needs Dtor before it can take another Init.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/api/result.h"
#include "enginetest/engine_services.h"
#include "enginetest/fake_fs.h"
#include "enginetest/mem_device.h"
#include "vozd/src/facade/fs_types.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/manager/vozd_api.h"

namespace {

using fake_fs::FakeFs;
using VOZD::CDir;
using VOZD::CVOZD;

// A clock that stands still, so no result depends on when the tests run. Destroy does nothing
// because the fixture holds the clock as a plain member.
class FixedTime final : public api::ITime {
public:
    int64_t Time() override { return 132000000000000000; }
    int32_t GetBias() override { return 0; }
    void Destroy() override {}
};

// The bits expected to carry a driver, in the ascending order a probe must follow. ScriptedTable
// installs and restores its fakes by index into this array, so its length and the index sequence
// used there must agree.
constexpr uint64_t kProbedBits[] = {0x2,   0x4,    0x8,    0x10,   0x20,   0x40,   0x80,
                                    0x200, 0x1000, 0x2000, 0x4000, 0x8000, 0x10000};

// What the fakes put on the type table do: each records its bit and
// answers Init (and PreInit) as told.
struct ProbeScript {
    std::vector<uint64_t> created;
    std::map<uint64_t, api::Result> init;     // absent: not recognised
    std::map<uint64_t, api::Result> preInit;  // absent: accepted
};
// A factory is a plain function without a context argument, so the fakes reach their script
// through this pointer. It is set only while a ScriptedTable lives.
ProbeScript* g_script = nullptr;

// One instantiation per bit gives every table row a function of its own that knows its bit at
// compile time. The bit is recorded before the fake is built, so `created` lists the drivers in
// the order the probe asked for them.
template <uint64_t Bit>
VOZD::CFileSystem* ScriptedFactory(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                                   api::ITime* time, api::IBaseLog* log) {
    g_script->created.push_back(Bit);
    FakeFs* fs = FakeFs::Create(mm, sm, time, log);
    auto init = g_script->init.find(Bit);
    // A bit the script does not mention answers "not recognised", which lets the probe go on to
    // the next driver. A test therefore scripts only the bits that should behave differently.
    fs->initResult = init != g_script->init.end() ? init->second : api::kErrNotRecognised;
    auto pre = g_script->preInit.find(Bit);
    fs->preInitResult = pre != g_script->preInit.end() ? pre->second : 0;
    fs->typeBit = Bit;
    return fs;
}

// Expands the indices 0, 1, 2 and so on into the matching instantiations, so element i is the
// factory for kProbedBits[i].
template <size_t... I>
std::vector<VOZD::FsFactory> Factories(std::index_sequence<I...>) {
    return {&ScriptedFactory<kProbedBits[I]>...};
}

// Puts the scripted fakes on every probed bit for the life of the object.
class ScriptedTable {
public:
    // Keeps the factory each bit had before, in the order of kProbedBits. Two of these objects
    // must not overlap, because both would use the one g_script pointer.
    ScriptedTable() {
        g_script = &script;
        std::vector<VOZD::FsFactory> fakes = Factories(std::make_index_sequence<13>());
        for (size_t i = 0; i < fakes.size(); ++i) {
            saved.push_back(VOZD::SetFsFactory(kProbedBits[i], fakes[i]));
        }
    }
    // Restores the real drivers by the same index they were saved under. Without this, later tests
    // in the process would still probe the fakes, whose script is gone.
    ~ScriptedTable() {
        for (size_t i = 0; i < saved.size(); ++i) {
            VOZD::SetFsFactory(kProbedBits[i], saved[i]);
        }
        g_script = nullptr;
    }

    ProbeScript script;
    std::vector<VOZD::FsFactory> saved;
};

class FacadeTest : public ::testing::Test {
protected:
    // The fourth interface slot stays null and the clock is handed over directly. The device holds
    // 1 MiB in sectors of 512 bytes.
    FacadeTest()
        : m_device(1 << 20, 512),
          m_facade(m_svc.mm,
                   VOZD::UInterface{m_svc.mm, m_svc.strings, m_svc.log, nullptr, &m_clock}) {
        m_devices[0] = &m_device;
    }
    // Unmounts whatever a test left attached while the device, clock and services still exist.
    // Several tests have already called Dtor by then, so a repeated call has to be harmless.
    ~FacadeTest() override { m_facade.Dtor(); }

    // The declaration order matters: members are destroyed in reverse, so the facade goes before
    // the services, clock and device it was given pointers to.
    testing_services::EngineServices m_svc{false};
    FixedTime m_clock;
    testing_dev::MemDevice m_device;
    api::IDeviceRWBlock* m_devices[1] = {};
    CVOZD m_facade;
};

TEST_F(FacadeTest, MasksOfEveryTypeProbeTheThirteenDriversInAscendingOrder) {
    const std::vector<uint64_t> expected(std::begin(kProbedBits), std::end(kProbedBits));
    // The second mask is exactly the sum of the thirteen probed bits: 0xFE for the lowest seven,
    // 0x200, and 0x1F000 for the last five. The full mask must create the same drivers, so the
    // extra bits add nothing.
    for (uint64_t mask : {~uint64_t{0}, uint64_t{0x1F2FE}}) {
        ScriptedTable table;
        // A value no probe would report, so that the later check for 0 shows Init wrote the output
        // even though it failed.
        uint64_t type = 77;
        EXPECT_EQ(m_facade.Init(m_devices, 1, mask, &type, 0, nullptr), api::kErrNotRecognised);
        EXPECT_EQ(type, 0u);
        EXPECT_EQ(table.script.created, expected) << std::hex << mask;
        EXPECT_EQ(m_facade.GetFileSystem(), nullptr);
        // Unmounting between the passes gives the second mask a fresh start, as the new
        // ScriptedTable does with an empty `created` list.
        m_facade.Dtor();
    }
}

TEST_F(FacadeTest, MaskWithoutDriversCreatesNothing) {
    ScriptedTable table;
    uint64_t type = 77;
    // Bit 0x200000 has a table row but no factory, while 0x100 has no row at all. Both have to be
    // passed over without an error, leaving only the general "not recognised" answer.
    EXPECT_EQ(m_facade.Init(m_devices, 1, 0x400000 | 0x200000 | 0x100 | 0x1, &type, 0, nullptr),
              api::kErrNotRecognised);
    EXPECT_EQ(type, 0u);
    EXPECT_TRUE(table.script.created.empty());
}

TEST_F(FacadeTest, FailingDriverStopsTheProbeWithItsBit) {
    ScriptedTable table;
    // Only "not recognised" lets the probe go on. The bits 0x2, 0x4 and 0x8 give that answer, then
    // 0x10 fails with a read error, which becomes the result, so the willing driver on 0x40 is
    // never created.
    table.script.init[0x10] = api::kErrRead;
    table.script.init[0x40] = 0;  // would recognise the volume
    uint64_t type = 0;
    EXPECT_EQ(m_facade.Init(m_devices, 1, ~uint64_t{0}, &type, 0, nullptr), api::kErrRead);
    // On such an error the output names the driver that failed, not a recognised type.
    EXPECT_EQ(type, 0x10u);
    EXPECT_EQ(table.script.created, (std::vector<uint64_t>{0x2, 0x4, 0x8, 0x10}));
    EXPECT_EQ(m_facade.GetFileSystem(), nullptr);
}

TEST_F(FacadeTest, FatVolumeIsTriedAsFat16First) {
    ScriptedTable table;
    table.script.init[0x8] = 0;
    uint64_t type = 0;
    // The order comes from the bit values: 0x4 declines, 0x8 accepts, and 0x200 is never created
    // because the probe ends at the first success.
    ASSERT_EQ(m_facade.Init(m_devices, 1, 0x4 | 0x8 | 0x200, &type, 0, nullptr), api::kOk);
    EXPECT_EQ(type, 0x8u);
    EXPECT_EQ(table.script.created, (std::vector<uint64_t>{0x4, 0x8}));
}

TEST_F(FacadeTest, PreInitGoesToItsTypeOnlyAndARefusalStopsTheProbe) {
    ScriptedTable table;
    // The refusal sits on the target bit and a willing driver on the higher bit 0x40. The final
    // result shows that the refusal ends the probe instead of moving it on.
    table.script.preInit[0x20] = api::kErrNotSupported;
    table.script.init[0x40] = 0;
    uint8_t first[] = "secret";
    // The list holds one text and one null entry, and count covers both. A null entry has to stay
    // null in the facade's copy.
    uint8_t* strings[] = {first, nullptr};
    VOZD::PreInitParams params;
    params.targetType = 0x20;
    params.strings = strings;
    params.count = 2;
    EXPECT_EQ(m_facade.PreInit(nullptr), api::kErrInvalid);
    ASSERT_EQ(m_facade.PreInit(&params), api::kOk);
    // The facade keeps copies of its own.
    first[0] = 'X';
    EXPECT_STREQ(reinterpret_cast<char*>(m_facade.GetPreInitParams().strings[0]), "secret");
    EXPECT_EQ(m_facade.GetPreInitParams().strings[1], nullptr);
    ASSERT_EQ(m_facade.PreInit(&params), api::kOk);  // the first copy is freed

    uint64_t type = 0;
    EXPECT_EQ(m_facade.Init(m_devices, 1, ~uint64_t{0}, &type, 0, nullptr), api::kErrNotSupported);
    EXPECT_EQ(type, 0x20u);
    // Unlike after a failing Init, the driver that refused PreInit can still be reached through
    // the facade. The cast is valid because the scripted table creates nothing but FakeFs objects.
    auto* kept = static_cast<FakeFs*>(m_facade.GetFileSystem());
    ASSERT_NE(kept, nullptr);  // stays attached until Dtor
    EXPECT_EQ(kept->preInitCalls, 1);
    m_facade.Dtor();
    EXPECT_EQ(m_facade.GetFileSystem(), nullptr);

    // A count without an array is accepted: the count is kept as given and the array stays null,
    // so a reader of the parameters must check the pointer before using the count.
    VOZD::PreInitParams empty;
    empty.count = 3;
    ASSERT_EQ(m_facade.PreInit(&empty), api::kOk);
    EXPECT_EQ(m_facade.GetPreInitParams().count, 3u);
    EXPECT_EQ(m_facade.GetPreInitParams().strings, nullptr);
}

TEST_F(FacadeTest, InitNeedsTimeDevicesAndStrings) {
    // The cast selects the constructor that takes an IInterface pointer. With no registry behind
    // it the facade lacks the services Init needs, so Init refuses before any probe.
    CVOZD bare(m_svc.mm, static_cast<api::IInterface*>(nullptr));
    EXPECT_EQ(bare.Init(m_devices, 1, ~uint64_t{0}, nullptr, 0, nullptr), api::kErrInvalid);
    bare.Dtor();
    EXPECT_EQ(m_facade.Init(nullptr, 1, ~uint64_t{0}, nullptr, 0, nullptr), api::kErrInvalid);
    // Built from the registry: it holds no time source.
    CVOZD fromRegistry(m_svc.mm, m_svc.registry);
    EXPECT_EQ(fromRegistry.GetStringManager(), m_svc.strings);
    EXPECT_EQ(fromRegistry.GetLog(), m_svc.log);
    EXPECT_EQ(fromRegistry.Init(m_devices, 1, ~uint64_t{0}, nullptr, 0, nullptr), api::kErrInvalid);
    fromRegistry.Dtor();
}

// Right after a mount the root is also the current directory and its open count is 2. The balance
// checks of the later tests start from that number.
TEST_F(FacadeTest, MountCountsTheRootTwiceAndUnmountsQuietly) {
    ScriptedTable table;
    table.script.init[0x2] = 0;
    uint64_t type = 0;
    ASSERT_EQ(m_facade.Init(m_devices, 1, ~uint64_t{0}, &type, 0, nullptr), api::kOk);
    EXPECT_EQ(type, 0x2u);
    CDir* root = m_facade.GetFileSystem()->GetRoot();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->GetOpenCount(), 2);
    EXPECT_EQ(m_facade.GetFileSystem()->GetCurrentDir(), root);
    // A second Init on a mounted facade is refused rather than replacing the file system, so the
    // caller has to call Dtor first.
    EXPECT_EQ(m_facade.Init(m_devices, 1, ~uint64_t{0}, &type, 0, nullptr), api::kErrInvalid)
        << "a mounted facade is unmounted first";
    // Remembers the length of the log so far, so that only the text added by the unmount is
    // searched for warning lines.
    size_t before = m_svc.Lines().size();
    m_facade.Dtor();
    EXPECT_FALSE(m_svc.Lines().substr(before).find(",W,") != std::string::npos) << m_svc.Lines();
    EXPECT_FALSE(m_svc.Logged("Close lost")) << m_svc.Lines();
}

TEST(FsTypes, NamesAndChannels) {
    EXPECT_STREQ(VOZD::GetFsName(0x2), "NTFS");
    EXPECT_STREQ(VOZD::GetFsName(0x80), "LSWAP");
    EXPECT_STREQ(VOZD::GetFsName(0x200), "FAT12");
    EXPECT_STREQ(VOZD::GetFsName(0x4000), "REFS1");
    // The first four are table rows without a name of their own. The value 1 has no row, and 0x6
    // combines two bits, which matches no single row.
    for (uint64_t bit : {uint64_t{0x2000}, uint64_t{0x8000}, uint64_t{0x10000}, uint64_t{0x200000},
                         uint64_t{1}, uint64_t{0x6}}) {
        EXPECT_EQ(VOZD::GetFsName(bit), nullptr) << bit;
    }
    EXPECT_STREQ(CVOZD::GetFsLogName(0x200000), "vozd.isofs");
    EXPECT_STREQ(CVOZD::GetFsLogName(1), "vozd");
    EXPECT_STREQ(CVOZD::GetFsLogName(0x4), "vozd.fat");
    EXPECT_STREQ(CVOZD::GetFsLogName(0x200), "vozd.fat");
    EXPECT_STREQ(CVOZD::GetFsLogName(0x8), "vozd.fat");
    // Both bits of 0xC use the channel "vozd.fat" on their own, yet the combined value falls back
    // to "vozd" because the lookup compares whole values.
    EXPECT_STREQ(CVOZD::GetFsLogName(0xC), "vozd");
    // A bit without a row cannot gain a driver this way: the call returns null, and the lookup
    // after it still finds nothing.
    EXPECT_EQ(VOZD::SetFsFactory(0x100, fake_fs::CreateFakeFs), nullptr);
    EXPECT_EQ(VOZD::GetFsFactory(0x100), nullptr);
}

// No fakes are installed here, so the drivers of the real table run against the blank 1 MiB device
// of the fixture.
TEST_F(FacadeTest, RealTableRecognisesNoBlankDevice) {
    uint64_t type = 77;
    EXPECT_EQ(m_facade.Init(m_devices, 1, ~uint64_t{0}, &type, 0, nullptr), api::kErrNotRecognised);
    EXPECT_EQ(type, 0u);
}

// A device shorter than a driver's structures holds no volume of it: every
// driver answers "not recognised" and the probe goes on to the next, up to
// the facade's own answer. Text, not zeros, so that no signature test
// alone decides.
TEST_F(FacadeTest, ShortDevicesAreNoDriversVolume) {
    // The sizes run from an empty device to one byte short of 8192. They include lengths just
    // below 512 and 4096 and some that are no whole number of sectors, so reads near the end are
    // tried at several places.
    for (const size_t bytes : {size_t{0}, size_t{12}, size_t{511}, size_t{1000}, size_t{2100},
                               size_t{4095}, size_t{8191}}) {
        SCOPED_TRACE(bytes);
        testing_dev::MemDevice device(bytes, 512);
        for (size_t i = 0; i < bytes; ++i)
            device.bytes[i] = uint8_t("some text\n"[i % 10]);
        api::IDeviceRWBlock* devices[1] = {&device};
        for (uint64_t bit : kProbedBits) {
            VOZD::FsFactory factory = VOZD::GetFsFactory(bit);
            if (factory == nullptr)
                continue;
            // Each driver is first asked directly, because through the facade a wrong answer could
            // only be seen for the first driver that gives one. A driver created this way belongs
            // to the test, hence the Destroy below.
            VOZD::CFileSystem* fs = factory(m_svc.mm, m_svc.strings, &m_clock, m_svc.log);
            ASSERT_NE(fs, nullptr);
            EXPECT_EQ(fs->Init(devices, 1, 0, nullptr), api::kErrNotRecognised) << std::hex << bit;
            fs->Destroy();
        }
        uint64_t type = 77;
        EXPECT_EQ(m_facade.Init(devices, 1, ~uint64_t{0}, &type, 0, nullptr),
                  api::kErrNotRecognised);
        m_facade.Dtor();
        // Probing must leave the device as it was, even when every driver has looked at it.
        EXPECT_EQ(device.writes, 0u);
    }
}

// A facade mounted over the fake driver.
class MountedTest : public FacadeTest {
protected:
    // Bit 0x2 is the only one in the mask, and its factory is the fake one, so the mounted file
    // system is certain to be a FakeFs and the cast below holds.
    MountedTest() {
        m_saved = VOZD::SetFsFactory(0x2, fake_fs::CreateFakeFs);
        uint64_t type = 0;
        EXPECT_EQ(m_facade.Init(m_devices, 1, 0x2, &type, 0, nullptr), api::kOk);
        m_fs = static_cast<FakeFs*>(m_facade.GetFileSystem());
    }
    // The facade is unmounted first, then the saved factory returns to the table. The last check
    // fails any test that left an "Error:" line in the log, so a test that provokes one on purpose
    // has to clear the captured lines itself.
    ~MountedTest() override {
        m_facade.Dtor();
        VOZD::SetFsFactory(0x2, m_saved);
        EXPECT_FALSE(m_svc.Logged("Error:")) << m_svc.Lines();
    }

    // Every open object of the tree with its open count.
    std::vector<std::pair<std::string, int>> Counts() {
        // The root is added by hand as the first element, since the two enumerations report only
        // what lies below it. Open directories follow, then open files.
        std::vector<std::pair<std::string, int>> out;
        CDir* root = m_fs->GetRoot();
        out.emplace_back("/", root->GetOpenCount());
        // The lambda captures nothing and gets the fixture through the context argument, which is
        // why the results are gathered in a member and not in a local list.
        auto add = [](VOZD::CFSObject* object, void* context) {
            auto* self = static_cast<MountedTest*>(context);
            self->m_collected.emplace_back(self->m_fs->GetFullNameA(object),
                                           object->GetOpenCount());
            return false;
        };
        m_collected.clear();
        bool stop = false;
        root->EnumOpenedDirs(add, this, &stop);
        root->EnumOpenedFiles(add, this, &stop);
        out.insert(out.end(), m_collected.begin(), m_collected.end());
        return out;
    }

    // Returns -1 for an object that is not open, which differs from any real count. Names are
    // compared as the fake reports them: a directory ends in a slash, as in "/a/b/", and a file
    // does not, as in "/y/g".
    int CountOf(const std::string& fullName) {
        for (const auto& entry : Counts()) {
            if (entry.first == fullName) {
                return entry.second;
            }
        }
        return -1;
    }

    // The zeroed buffer holds 512 bytes, so `size` must not be larger than that.
    std::string Cwd(uint32_t size = 512) {
        char buffer[512] = {};
        uint32_t length = 0;
        EXPECT_EQ(m_facade.GetCwd(VOZD::kNameUtf8, buffer, size, &length), api::kOk);
        return buffer;
    }

    // Opens without any flag, so a missing file is not created but answered with "<missing>". One
    // read of at most 256 bytes is made, which is enough for the short contents used here.
    std::string ReadAll(const char* path) {
        VOZD::VOZDFileHandle* handle = nullptr;
        if (m_facade.Open(&handle, VOZD::kNameUtf8, path, 0) != api::kOk) {
            return "<missing>";
        }
        char buffer[256];
        size_t done = 0;
        EXPECT_EQ(m_facade.Read(&done, buffer, sizeof(buffer), handle), api::kOk);
        EXPECT_EQ(m_facade.Close(handle), api::kOk);
        return std::string(buffer, done);
    }

    VOZD::FsFactory m_saved = nullptr;
    // Belongs to the facade and is valid only until Dtor, so a test that unmounts must not use it
    // afterwards.
    FakeFs* m_fs = nullptr;
    std::vector<std::pair<std::string, int>> m_collected;
};

// A case receives the fixture by its base type, because CaseRunner is declared only after this
// struct.
struct Case {
    const char* name;
    std::function<void(MountedTest&)> run;
};

// Reached from the cases, which are not members.
class CaseRunner : public MountedTest {
public:
    using MountedTest::CountOf;
    using MountedTest::Counts;
    using MountedTest::Cwd;
    using MountedTest::m_facade;
    using MountedTest::m_fs;
    using MountedTest::ReadAll;
    // Needed because TestBody is pure virtual in the test base class. It stays empty, as the
    // runner is created as a local object and never run as a test itself.
    void TestBody() override {}
};

// Expands to two arguments, the name kind and the path, so a call written with U8 has one argument
// more than it seems to.
#define U8(text) VOZD::kNameUtf8, text

// A case must close everything it opens and finish with the root as current directory, because the
// test that runs it compares the open counts and the current path afterwards.
const Case kCases[] = {
    {"nested directories",
     [](MountedTest& base) {
         // The cast is valid because the only caller passes a CaseRunner. It opens up the
         // protected helpers that the case needs.
         auto& t = static_cast<CaseRunner&>(base);
         EXPECT_EQ(t.m_facade.MkDir(U8("/a"), nullptr), api::kOk);
         EXPECT_EQ(t.m_facade.MkDir(U8("/a"), nullptr), api::kErrExists);
         EXPECT_EQ(t.m_facade.MkDir(U8("/a/b"), nullptr), api::kOk);
         EXPECT_EQ(t.m_facade.ChDir(U8("/a")), api::kOk);
         EXPECT_EQ(t.CountOf("/a/"), 1);
         CDir* c = nullptr;
         // With an output pointer the new directory comes back open and has to be closed by the
         // caller. The calls above pass null and leave nothing open.
         EXPECT_EQ(t.m_facade.MkDir(U8("b/c"), &c), api::kOk);  // relative to /a
         ASSERT_NE(c, nullptr);
         EXPECT_EQ(t.CountOf("/a/b/c/"), 1);
         EXPECT_EQ(t.m_facade.CloseDir(c), api::kOk);
         // From /a the path goes to b, stays there, enters c, returns to b and enters c again,
         // ending in /a/b/c.
         EXPECT_EQ(t.m_facade.ChDir(U8("b/./c/../c")), api::kOk);
         EXPECT_EQ(t.Cwd(), "/a/b/c");
         EXPECT_EQ(t.m_facade.ChDir(U8("..")), api::kOk);
         EXPECT_EQ(t.Cwd(), "/a/b");
         CDir* opened = nullptr;
         EXPECT_EQ(t.m_facade.OpenDir(U8("c"), &opened), api::kOk);
         // Adds a second count to every directory from c up to the root, so two CloseDir calls are
         // needed before the chain is free again.
         EXPECT_EQ(t.m_facade.OpenDirs(opened, t.m_fs->GetRoot()), api::kOk);  // one more chain
         EXPECT_EQ(t.CountOf("/a/b/c/"), 2);
         EXPECT_EQ(t.m_facade.CloseDir(opened), api::kOk);
         EXPECT_EQ(t.m_facade.CloseDir(opened), api::kOk);
         EXPECT_EQ(t.m_facade.OpenDir(U8("/a/missing/x"), &opened), api::kErrNotFound);
         // A failed change of directory must keep the old current directory and its counts, which
         // the check of the current path confirms.
         EXPECT_EQ(t.m_facade.ChDir(U8("/a/missing")), api::kErrNotFound);
         EXPECT_EQ(t.Cwd(), "/a/b");
         // Goes back to the root through the object instead of a path, which also releases the
         // chain the current directory held.
         EXPECT_TRUE(t.m_facade.SetCurrentDir(t.m_fs->GetRoot()));
         EXPECT_EQ(t.Cwd(), "/");
         EXPECT_NE(t.m_fs->FindNode("a/b/c"), nullptr);
     }},
    {"rename of an open file across directories",
     [](MountedTest& base) {
         auto& t = static_cast<CaseRunner&>(base);
         t.m_fs->AddFile("x/deep/f", "hello");
         t.m_fs->AddDir("y");
         VOZD::VOZDFileHandle* handle = nullptr;
         // The open file holds a count on each directory above it, here /x and /x/deep. The rename
         // has to move these counts to the new parents.
         ASSERT_EQ(t.m_facade.Open(&handle, U8("/x/deep/f"), 0), api::kOk);
         EXPECT_EQ(t.CountOf("/x/"), 1);
         EXPECT_EQ(t.CountOf("/x/deep/"), 1);
         EXPECT_EQ(t.m_facade.Rename(U8("/x/deep/f"), "/y/g"), api::kOk);
         EXPECT_EQ(t.CountOf("/x/"), -1) << "the old chain is released";
         EXPECT_EQ(t.CountOf("/y/"), 1);
         EXPECT_EQ(t.CountOf("/y/g"), 1);
         char buffer[8] = {};
         size_t done = 0;
         // The handle was opened under the old name and must still read the same file after the
         // move.
         EXPECT_EQ(t.m_facade.Read(&done, buffer, sizeof(buffer), handle), api::kOk);
         EXPECT_EQ(std::string(buffer, done), "hello");
         EXPECT_EQ(t.m_facade.Close(handle), api::kOk);
         EXPECT_EQ(t.m_fs->FindNode("x/deep/f"), nullptr);
         EXPECT_EQ(t.ReadAll("/y/g"), "hello");
         // A directory moves too, and a name in use is refused.
         t.m_fs->AddFile("y/h");
         EXPECT_EQ(t.m_facade.Rename(U8("/y/g"), "/y/h"), api::kErrExists);
         // The directory x still contains deep, so the move has to take the subtree along. The
         // root has no parent to be moved from and is refused.
         EXPECT_EQ(t.m_facade.Rename(U8("/x"), "/y/x2"), api::kOk);
         EXPECT_NE(t.m_fs->FindNode("y/x2/deep"), nullptr);
         EXPECT_EQ(t.m_facade.Rename(U8("/"), "/z"), api::kErrInvalid);
     }},
    {"rmdir of a two-level tree",
     [](MountedTest& base) {
         auto& t = static_cast<CaseRunner&>(base);
         t.m_fs->AddFile("t/f1", "1");
         t.m_fs->AddFile("t/s/f2", "2");
         t.m_fs->AddFile("t/s/u/f3", "3");
         t.m_fs->AddDir("t/s/v");
         EXPECT_EQ(t.m_facade.RmDir(U8("/t/f1")), api::kErrWrongKind);
         // Places the current directory two levels below the directory about to be removed. RmDir
         // has to let go of it, and the current directory then falls back to the root.
         EXPECT_EQ(t.m_facade.ChDir(U8("/t/s/u")), api::kOk);  // current inside the tree
         EXPECT_EQ(t.m_facade.RmDir(U8("/t")), api::kOk);
         EXPECT_EQ(t.m_fs->FindNode("t"), nullptr);
         EXPECT_EQ(t.Cwd(), "/");
         EXPECT_EQ(t.m_facade.RmDir(U8("/t")), api::kErrNotFound);
         EXPECT_EQ(t.m_facade.RmDir(U8("/")), api::kErrInvalid);
         // A directory entry whose name kind is neither 1 nor 2 stops it.
         t.m_fs->AddDir("k/odd")->reportedKind = VOZD::kNameLocale;
         EXPECT_EQ(t.m_facade.RmDir(U8("/k")), api::kErrBadNameKind);
         EXPECT_NE(t.m_fs->FindNode("k"), nullptr);
     }},
    {"a search while entries are added",
     [](MountedTest& base) {
         auto& t = static_cast<CaseRunner&>(base);
         t.m_fs->AddFile("d/one");
         VOZD::FileInfo info;
         VOZD::VOZDSearchHandle* search = nullptr;
         // The pattern does not filter in this setup: although no entry matches "*.none", the
         // search yields ".", "..", and each file in turn.
         ASSERT_EQ(t.m_facade.FindFirst(U8("/d/*.none"), &info, &search, 0), api::kOk);
         EXPECT_TRUE(t.m_facade.HandleValid(search));
         EXPECT_EQ(std::string(reinterpret_cast<char*>(info.name), info.nameLength), ".");
         EXPECT_EQ(t.CountOf("/d/"), 1);
         std::vector<std::string> seen;
         VOZD::VOZDFileHandle* handle = nullptr;
         while (t.m_facade.FindNext(search, &info) == api::kOk) {
             seen.emplace_back(reinterpret_cast<char*>(info.name), info.nameLength);
             // The first FindNext returns "..", so the file "two" is created while "one" is still
             // to come. The running search must then deliver both, each once.
             if (seen.size() == 1) {
                 ASSERT_EQ(t.m_facade.Open(&handle, U8("/d/two"), VOZD::kOpenCreate), api::kOk);
                 ASSERT_EQ(t.m_facade.Close(handle), api::kOk);
             }
         }
         EXPECT_EQ(seen, (std::vector<std::string>{"..", "one", "two"}));
         EXPECT_EQ(t.m_facade.FindClose(search), api::kOk);
         // FindClose clears the caller's pointer, so a second close sees null and is refused as an
         // invalid argument.
         EXPECT_EQ(search, nullptr);
         EXPECT_EQ(t.m_facade.FindClose(search), api::kErrInvalid);
         // A path ending in a separator lists the directory it names.
         ASSERT_EQ(t.m_facade.FindFirst(U8("d/"), &info, &search, 0), api::kOk);
         CDir* d = nullptr;
         ASSERT_EQ(t.m_facade.OpenDir(U8("/d"), &d), api::kOk);
         // The error code reports that a search was still open and has been closed by this call.
         // The second call finds none left and returns kOk, and the old search handle is no longer
         // valid.
         EXPECT_EQ(t.m_facade.CloseSearches(d), api::kErrSearchClosed);
         EXPECT_EQ(t.m_facade.CloseSearches(d), api::kOk);
         EXPECT_FALSE(t.m_facade.HandleValid(search));
         EXPECT_EQ(t.m_facade.CloseDir(d), api::kOk);
         EXPECT_EQ(t.m_facade.FindFirst(U8("/none/*"), &info, &search, 0), api::kErrNotFound);
     }},
    {"open flags",
     [](MountedTest& base) {
         auto& t = static_cast<CaseRunner&>(base);
         t.m_fs->AddFile("o/exists", "data");
         VOZD::VOZDFileHandle* handle = nullptr;
         EXPECT_EQ(t.m_facade.Open(&handle, U8("/o/new"), 0), api::kErrNotFound);
         // A failed open must hand back a null handle, so the caller has nothing to close.
         EXPECT_EQ(handle, nullptr);
         auto before = t.Counts();
         EXPECT_EQ(t.m_facade.Open(&handle, U8("/o/exists"), VOZD::kOpenExclusive),
                   api::kErrExists);
         EXPECT_EQ(t.Counts(), before) << "an exclusive refusal leaves no count";
         // The create flag does not help where the name is a directory: a plain directory name,
         // the root, and a path with an empty last part all give the wrong-kind error.
         EXPECT_EQ(t.m_facade.Open(&handle, U8("/o"), VOZD::kOpenCreate), api::kErrWrongKind);
         EXPECT_EQ(t.m_facade.Open(&handle, U8("/"), VOZD::kOpenCreate), api::kErrWrongKind);
         EXPECT_EQ(t.m_facade.Open(&handle, U8("/o/"), VOZD::kOpenCreate), api::kErrWrongKind);
         // The exclusive flag alone creates a missing file, without kOpenCreate beside it.
         ASSERT_EQ(t.m_facade.Open(&handle, U8("/o/new"), VOZD::kOpenExclusive), api::kOk);
         EXPECT_TRUE(t.m_facade.DescValid(handle));
         // The same file twice: one object, two counts.
         VOZD::VOZDFileHandle* second = nullptr;
         ASSERT_EQ(t.m_facade.Open(&second, U8("o/new"), VOZD::kOpenCreate), api::kOk);
         EXPECT_EQ(handle->file, second->file);
         EXPECT_EQ(t.CountOf("/o/new"), 2);
         EXPECT_EQ(t.m_facade.Close(second), api::kOk);
         // Closing the second handle twice is refused the second time and must not take away the
         // count held by the first handle.
         EXPECT_EQ(t.m_facade.Close(second), api::kErrBadHandle);
         EXPECT_EQ(t.m_facade.Close(handle), api::kOk);
         ASSERT_EQ(t.m_facade.Open(&handle, U8("/o/exists"), VOZD::kOpenTruncate), api::kOk);
         // After truncation the size is 0, so position 0 is already the end of the file.
         EXPECT_EQ(t.m_facade.FEOF(handle), 1);
         EXPECT_EQ(t.m_facade.Close(handle), api::kOk);
         EXPECT_EQ(t.m_fs->FindNode("o/exists")->data.size(), 0u);
         EXPECT_EQ(t.m_facade.Unlink(U8("/o/exists")), api::kOk);
         EXPECT_EQ(t.m_facade.Unlink(U8("/o")), api::kErrWrongKind);
         EXPECT_EQ(t.m_facade.Unlink(U8("/o/exists")), api::kErrNotFound);
     }},
    {"seek origins",
     [](MountedTest& base) {
         auto& t = static_cast<CaseRunner&>(base);
         VOZD::VOZDFileHandle* handle = nullptr;
         ASSERT_EQ(t.m_facade.Open(&handle, U8("/s"), VOZD::kOpenCreate), api::kOk);
         size_t done = 0;
         EXPECT_EQ(t.m_facade.Write(&done, "0123456789", 10, handle), api::kOk);
         EXPECT_EQ(done, 10u);
         uint64_t position = 0;
         // Moves to 3 and then 2 further to 5. Reading two bytes there gives "56" and leaves the
         // position at 7, which is before the end at 10.
         EXPECT_EQ(t.m_facade.Seek(handle, 3, VOZD::kSeekAbsolute), api::kOk);
         EXPECT_EQ(t.m_facade.Tell(handle, &position), api::kOk);
         EXPECT_EQ(position, 3u);
         EXPECT_EQ(t.m_facade.Seek(handle, 2, VOZD::kSeekRelative), api::kOk);
         EXPECT_EQ(t.m_facade.Tell(handle, &position), api::kOk);
         EXPECT_EQ(position, 5u);
         char buffer[4] = {};
         EXPECT_EQ(t.m_facade.Read(&done, buffer, 2, handle), api::kOk);
         EXPECT_EQ(std::string(buffer, done), "56");
         EXPECT_EQ(t.m_facade.FEOF(handle), 0);
         // The offset is ignored for the end origin: 999 still lands on 10, the size of the file.
         EXPECT_EQ(t.m_facade.Seek(handle, 999, VOZD::kSeekEnd), api::kOk);
         EXPECT_EQ(t.m_facade.Tell(handle, &position), api::kOk);
         EXPECT_EQ(position, 10u);
         EXPECT_EQ(t.m_facade.FEOF(handle), 1);
         // From position 10 a step of -11 would give -1, so it is refused, as are a negative
         // absolute position and an origin outside the enumeration. None of the three may move the
         // position.
         EXPECT_EQ(t.m_facade.Seek(handle, -11, VOZD::kSeekRelative), api::kErrInvalid);
         EXPECT_EQ(t.m_facade.Seek(handle, -1, VOZD::kSeekAbsolute), api::kErrInvalid);
         EXPECT_EQ(t.m_facade.Seek(handle, 0, static_cast<VOZD::SEEKOrig>(3)), api::kErrInvalid);
         EXPECT_EQ(t.m_facade.Tell(handle, &position), api::kOk);
         EXPECT_EQ(position, 10u);
         // Steps back from 10 to 4, and SetEOF then cuts the file at that position, leaving
         // "0123".
         EXPECT_EQ(t.m_facade.Seek(handle, -6, VOZD::kSeekRelative), api::kOk);
         EXPECT_EQ(t.m_facade.SetEOF(handle), api::kOk);
         EXPECT_EQ(t.m_facade.Flush(handle), api::kOk);
         EXPECT_EQ(t.m_facade.Close(handle), api::kOk);
         EXPECT_EQ(t.ReadAll("/s"), "0123");
         EXPECT_EQ(t.m_facade.Read(&done, buffer, 2, handle), api::kErrBadHandle);
         // The null buffer is noticed before the closed handle, so the answer is kErrInvalid and
         // not kErrBadHandle.
         EXPECT_EQ(t.m_facade.Read(&done, nullptr, 2, handle), api::kErrInvalid);
     }},
    {"path edge cases",
     [](MountedTest& base) {
         auto& t = static_cast<CaseRunner&>(base);
         t.m_fs->AddDir("a/b");
         CDir* root = t.m_fs->GetRoot();
         struct Edge {
             const char* path;
             const char* dir;  // full name of the result
             const char* name;
         };
         // ParsePath walks to the parent and returns the last part unresolved, so wildcards pass
         // through. Dots are worked out first: "/a/b/.." leaves "/a", which comes back as
         // directory "/" and name "a". A path that ends at the root gives ".", also when ".."
         // tries to go above it, and a trailing slash opens the directory itself with an empty
         // name.
         const Edge edges[] = {
             {"/", "/", "."},         {"//", "/", "."},         {"/.", "/", "."},
             {"/a/..", "/", "."},     {"/..", "/", "."},        {"a/", "/a/", ""},
             {"a/b/", "/a/b/", ""},   {"/a/b/..", "/", "a"},    {"/a//b", "/a/", "b"},
             {"a/./b/.", "/a/", "b"}, {"/a/x*?", "/a/", "x*?"},
         };
         for (const Edge& edge : edges) {
             CDir* dir = nullptr;
             // Starts with a wrong text and length, so an output that ParsePath fails to write
             // shows up as a mismatch.
             char name[64] = "junk";
             uint32_t length = 99;
             ASSERT_EQ(t.m_facade.ParsePath(U8(edge.path), &dir, true, name, sizeof(name), &length),
                       api::kOk)
                 << edge.path;
             EXPECT_EQ(std::string(t.m_fs->GetFullNameA(dir)), edge.dir) << edge.path;
             EXPECT_STREQ(name, edge.name) << edge.path;
             EXPECT_EQ(length, std::strlen(edge.name)) << edge.path;
             // ParsePath returns the directory open, so every success has to be paired with a
             // CloseDir.
             EXPECT_EQ(t.m_facade.CloseDir(dir), api::kOk);
         }
         CDir* dir = nullptr;
         char small[2];
         // The name "bb" needs three bytes with its terminator and the buffer has two. The failed
         // call must release the directories it opened, since nothing is closed here.
         EXPECT_EQ(t.m_facade.ParsePath(U8("/a/bb"), &dir, true, small, sizeof(small), nullptr),
                   api::kErrNameTooLong);
         EXPECT_EQ(t.m_facade.ParsePath(U8(""), &dir, false, nullptr, 0, nullptr),
                   api::kErrInvalid);
         EXPECT_EQ(t.m_facade.ParsePath(U8(nullptr), &dir, false, nullptr, 0, nullptr),
                   api::kErrInvalid);
         EXPECT_EQ(t.m_facade.ParsePath(3, "/", &dir, false, nullptr, 0, nullptr),
                   api::kErrInvalid);
         // A component to descend into holds at most 511 bytes.
         std::string long511(511, 'n');
         std::string long512(512, 'n');
         t.m_fs->AddDir(long511);
         // Only the long directory has to exist. The last part "x" is returned as a name and not
         // looked up, so its absence is no error.
         EXPECT_EQ(t.m_facade.ParsePath(U8(("/" + long511 + "/x").c_str()), &dir, true, nullptr, 0,
                                        nullptr),
                   api::kOk);
         EXPECT_EQ(t.m_facade.CloseDir(dir), api::kOk);
         // No directory of 512 bytes was added, yet the answer is "too long" and not "not found":
         // the length is checked before the lookup.
         EXPECT_EQ(t.m_facade.ParsePath(U8(("/" + long512 + "/x").c_str()), &dir, true, nullptr, 0,
                                        nullptr),
                   api::kErrNameTooLong);
         // UTF-16 paths resolve the same tree and answer UTF-16 names.
         const char16_t wide[] = u"/a/b/";
         ASSERT_EQ(t.m_facade.ParsePath(VOZD::kNameUtf16, wide, &dir, false, nullptr, 0, nullptr),
                   api::kOk);
         EXPECT_EQ(std::string(t.m_fs->GetFullNameA(dir)), "/a/b/");
         EXPECT_EQ(t.m_facade.CloseDir(dir), api::kOk);
         char16_t wideName[8] = {};
         uint32_t length = 0;
         // The buffer size is given in bytes, while the returned length counts characters: "a"
         // gives 1, although it takes two bytes in UTF-16.
         ASSERT_EQ(t.m_facade.ParsePath(VOZD::kNameUtf16, u"/a/b/..", &dir, true, wideName,
                                        sizeof(wideName), &length),
                   api::kOk);
         EXPECT_EQ(dir, root);
         EXPECT_EQ(length, 1u);
         EXPECT_EQ(wideName[0], u'a');
         EXPECT_EQ(t.m_facade.CloseDir(dir), api::kOk);
     }},
    {"current directory text into small buffers",
     [](MountedTest& base) {
         auto& t = static_cast<CaseRunner&>(base);
         t.m_fs->AddDir("abc/def");
         EXPECT_EQ(t.Cwd(), "/");
         EXPECT_EQ(t.m_facade.ChDir(U8("/abc/def")), api::kOk);
         EXPECT_EQ(t.Cwd(), "/abc/def");
         char buffer[16];
         // The path has 8 characters and needs 9 bytes with its terminator. Smaller buffers are no
         // error: the call returns kOk and must write a terminated beginning of the path.
         for (uint32_t size = 1; size <= 9; ++size) {
             std::memset(buffer, 'Z', sizeof(buffer));
             uint32_t length = 0;
             EXPECT_EQ(t.m_facade.GetCwd(VOZD::kNameUtf8, buffer, size, &length), api::kOk);
             // The bounded length keeps the test itself inside the buffer. If the terminator were
             // missing, the text would be as long as `size` and the next check would fail.
             std::string text(buffer, strnlen(buffer, size));
             EXPECT_LT(text.size(), size) << "terminated within " << size;
             EXPECT_EQ(std::string("/abc/def").compare(0, text.size(), text), 0)
                 << size << ": " << text;
             // The bytes were filled with 'Z' beforehand, so the first one after the permitted
             // size reveals a write too far. At size 9 this is index 9 of the 16.
             EXPECT_EQ(buffer[size], 'Z') << "nothing past the buffer";
         }
         char16_t wide[16] = {};
         EXPECT_EQ(t.m_facade.GetCwd(VOZD::kNameUtf16, wide, sizeof(wide), nullptr), api::kOk);
         EXPECT_EQ(std::u16string(wide), u"/abc/def");
         EXPECT_EQ(t.m_facade.GetCwd(3, buffer, sizeof(buffer), nullptr), api::kErrBadNameKind);
         EXPECT_EQ(t.m_facade.GetCwd(VOZD::kNameUtf8, nullptr, 8, nullptr), api::kErrInvalid);
         // Returns to the root, because the current directory would otherwise still hold counts on
         // /abc and /abc/def when the case ends.
         EXPECT_EQ(t.m_facade.ChDir(U8("/")), api::kOk);
     }},
    {"attributes, times and information",
     [](MountedTest& base) {
         auto& t = static_cast<CaseRunner&>(base);
         t.m_fs->AddFile("m/f", "abc");
         // Uses the highest and the lowest bit, so a value cut short or treated as signed on its
         // way would not come back equal.
         EXPECT_EQ(t.m_facade.SetAttr(U8("/m/f"), 0x80000001u), api::kOk);
         uint32_t attributes = 0;
         uint32_t attributes2 = 0;
         EXPECT_EQ(t.m_facade.GetAttr(U8("/m/f"), &attributes, &attributes2), api::kOk);
         EXPECT_EQ(attributes, 0x80000001u);
         EXPECT_EQ(attributes2, 0x80000001u);
         EXPECT_EQ(t.m_facade.GetAttr(U8("/m"), &attributes, nullptr), api::kOk);
         EXPECT_EQ(attributes & VOZD::kAttrDirectory, VOZD::kAttrDirectory);
         uint64_t creation = 5;
         uint64_t write = 7;
         // A null time is left as it was. The access time was never set and reads back as 0, and
         // the outputs start at 1 to show that this 0 was really written.
         EXPECT_EQ(t.m_facade.SetTimes(U8("/m/f"), &creation, nullptr, &write), api::kOk);
         uint64_t times[3] = {1, 1, 1};
         EXPECT_EQ(t.m_facade.GetTimes(U8("/m/f"), &times[0], &times[1], &times[2]), api::kOk);
         EXPECT_EQ(times[0], 5u);
         EXPECT_EQ(times[1], 0u);
         EXPECT_EQ(times[2], 7u);
         VOZD::FileInfo info;
         EXPECT_EQ(t.m_facade.GetFSObjInfo(U8("/m/f"), &info), api::kOk);
         EXPECT_EQ(info.dataSize, 3u);
         // Asks for the root once by path and once by object, since both forms of the call must
         // accept it. A null object is refused.
         EXPECT_EQ(t.m_facade.GetFSObjInfo(U8("/"), &info), api::kOk);
         EXPECT_EQ(info.objectId, 1u);
         EXPECT_EQ(t.m_facade.GetFSObjInfo(t.m_fs->GetRoot(), &info), api::kOk);
         EXPECT_EQ(t.m_facade.GetFSObjInfo(nullptr, &info), api::kErrInvalid);
         EXPECT_EQ(t.m_facade.GetAttr(U8("/m/none"), &attributes, nullptr), api::kErrNotFound);
         EXPECT_EQ(t.m_facade.FlushAll(), api::kOk);
     }},
};

class FakeDriverCases : public ::testing::TestWithParam<size_t> {};

TEST_P(FakeDriverCases, LeaveEveryOpenCountAsBefore) {
    const Case& test = kCases[GetParam()];
    SCOPED_TRACE(test.name);
    // The runner is an ordinary local object whose constructor mounts and whose destructor
    // unmounts. That is enough because the fixtures do their work there and not in SetUp or
    // TearDown.
    CaseRunner runner;
    auto before = runner.Counts();
    // At the start only the root is open, with its two counts. If this does not hold, the
    // comparison after the case would mean nothing.
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].second, 2);
    test.run(runner);
    EXPECT_EQ(runner.Counts(), before);
    EXPECT_EQ(runner.Cwd(), "/");
}

// The end of the range is exclusive and computed from the array, so a case added to kCases is run
// without a change here.
INSTANTIATE_TEST_SUITE_P(Facade, FakeDriverCases,
                         ::testing::Range(size_t{0}, sizeof(kCases) / sizeof(kCases[0])));

// Leaves a file, a search and a current directory open at different depths, so their chains
// overlap on /u and /u/v and the unmount has to release each of them.
TEST_F(MountedTest, UnmountClosesWhatIsLeftOpen) {
    m_fs->AddFile("u/v/f", "x");
    VOZD::VOZDFileHandle* handle = nullptr;
    ASSERT_EQ(m_facade.Open(&handle, U8("/u/v/f"), 0), api::kOk);
    VOZD::FileInfo info;
    VOZD::VOZDSearchHandle* search = nullptr;
    ASSERT_EQ(m_facade.FindFirst(U8("/u/v/*"), &info, &search, 0), api::kOk);
    ASSERT_EQ(m_facade.ChDir(U8("/u")), api::kOk);
    size_t before = m_svc.Lines().size();
    m_facade.Dtor();
    // No warning: every chain was released in order, nothing was lost.
    EXPECT_FALSE(m_svc.Lines().substr(before).find(",W,") != std::string::npos) << m_svc.Lines();
    EXPECT_FALSE(m_svc.Logged("Close lost")) << m_svc.Lines();
    EXPECT_EQ(m_facade.GetFileSystem(), nullptr);
    // The unmount has closed the handle, so the caller's copy of the pointer must be refused.
    EXPECT_EQ(m_facade.Close(handle), api::kErrBadHandle);
}

TEST_F(MountedTest, ChainReleaseRefusesWhatItCannotWalk) {
    CDir* root = m_fs->GetRoot();
    EXPECT_EQ(m_facade.CloseDir(nullptr), api::kErrInvalid);
    m_fs->AddDir("p/q");
    CDir* q = nullptr;
    ASSERT_EQ(m_facade.OpenDir(U8("/p/q"), &q), api::kOk);
    CDir* p = q->GetParent();
    // OpenDirs walks upwards from its first argument to its second. Starting at p it can never
    // meet q, which lies below it.
    EXPECT_EQ(m_facade.OpenDirs(p, q), api::kErrNotConnected) << "q is no ancestor of p";
    EXPECT_EQ(m_facade.OpenDirs(nullptr, q), api::kErrInvalid);
    // A directory cut off from the tree changes no count.
    p->Detach();
    // With p detached the walk from q no longer reaches the root. The call must find this out
    // before it changes anything, so q keeps its count of 1.
    EXPECT_EQ(m_facade.CloseDir(q), api::kErrNotConnected);
    EXPECT_EQ(q->GetOpenCount(), 1);
    EXPECT_FALSE(m_facade.SetCurrentDir(q));
    // Puts p back under the root, after which the same CloseDir succeeds and the root is at its
    // normal count of 2.
    root->Relink(p);
    EXPECT_EQ(m_facade.CloseDir(q), api::kOk);
    EXPECT_EQ(root->GetOpenCount(), 2);
    // Releasing the root's own counts is reported.
    EXPECT_EQ(m_facade.CloseDir(root), api::kOk);
    EXPECT_EQ(m_facade.CloseDir(root), api::kErrInconsistent);
    EXPECT_TRUE(m_svc.Logged("Error: Root is zero!"));
    m_svc.capture.lines.clear();
    // Restores the count the mount had set, so that the unmount in the fixture's destructor finds
    // the number it expects and logs no error.
    root->SetOpenCount(2);
}

TEST_F(MountedTest, UnmountReportsAWrongRootCount) {
    // Raises the root's count from 2 to 3. The unmount gives up one count before it checks, so the
    // message speaks of 2.
    m_fs->GetRoot()->AddOpen();
    m_facade.Dtor();
    EXPECT_TRUE(m_svc.Logged("Error: Refference counter of Root Directory is 2!"));
    m_svc.capture.lines.clear();  // seen; the fixture checks for other errors
}

// A directory is written back when its last holder closes it: a change whose
// write-back fails is a failed change, not a done one.
TEST_F(MountedTest, AChangeWhoseDirectoryWriteFailsFails) {
    std::shared_ptr<fake_fs::Node> d = m_fs->AddDir("d");
    m_fs->AddFile("d/a", "x");
    m_fs->AddFile("d/gone", "x");
    m_fs->AddDir("d/sub");
    m_fs->AddDir("e");
    // From here on every close of this directory that writes it back fails, while the change
    // inside the fake's tree has already been made.
    d->closeError = api::kErrWrite;
    EXPECT_EQ(m_facade.Rename(U8("/d/a"), "/d/b"), api::kErrWrite);
    // The first rename reported an error but did take effect, so /d/b exists. This call therefore
    // fails again on the write-back of /d and not because the name is missing.
    EXPECT_EQ(m_facade.Rename(U8("/d/b"), "/e/b"), api::kErrWrite) << "across folders";
    EXPECT_EQ(m_facade.MkDir(U8("/d/n"), nullptr), api::kErrWrite);
    EXPECT_EQ(m_facade.RmDir(U8("/d/sub")), api::kErrWrite);
    EXPECT_EQ(m_facade.Unlink(U8("/d/gone")), api::kErrWrite);
    // Works on the directory whose creation was answered with an error above, for the same reason.
    EXPECT_EQ(m_facade.SetAttr(U8("/d/n"), 0x20), api::kErrWrite);
    // A call that failed first keeps its own answer.
    EXPECT_EQ(m_facade.Unlink(U8("/d/none")), api::kErrNotFound);
    d->closeError = api::kOk;
    // The node is in /e by now, and with the error switched off the move back succeeds.
    EXPECT_EQ(m_facade.Rename(U8("/e/b"), "/d/c"), api::kOk);
    EXPECT_EQ(CountOf("/d"), -1) << "every chain was released";
    // The failed write-backs were traced as such; nothing else was.
    EXPECT_TRUE(m_svc.Logged("No File System Integrity")) << m_svc.Lines();
    m_svc.capture.lines.clear();
}

TEST_F(MountedTest, VolumeCallsNeedAMountedDriver) {
    VOZD::VolumeState state = VOZD::kVolumeUnchanged;
    EXPECT_EQ(m_facade.GetVolumeState(&state), api::kOk);
    EXPECT_EQ(state, VOZD::kVolumeClean);
    EXPECT_EQ(m_facade.SetVolumeInfo(nullptr, 0, VOZD::kNameUtf8, nullptr, VOZD::kVolumeDirty),
              api::kOk);
    uint64_t freeClusters = 0;
    uint32_t bytesPerCluster = 0;
    EXPECT_EQ(m_facade.GetVolumeInfo(&freeClusters, nullptr, &bytesPerCluster, nullptr, 0, nullptr,
                                     VOZD::kNameUtf8, nullptr, 0, &state, nullptr),
              api::kOk);
    EXPECT_EQ(state, VOZD::kVolumeDirty);
    // Checks the free space as a product, so the test does not depend on the cluster size the fake
    // chooses.
    EXPECT_EQ(freeClusters * bytesPerCluster, 409600u);
    uint32_t dirty = 0;
    size_t returned = 9;
    EXPECT_EQ(m_facade.FsIoControl(VOZD::kIoGetDirty, nullptr, 0, &dirty, 4, &returned), api::kOk);
    EXPECT_EQ(dirty, 1u);
    EXPECT_EQ(returned, 4u);
    m_facade.Dtor();
    // Set to a nonzero value again to show that a refused control call resets the returned size to
    // 0.
    returned = 9;
    EXPECT_EQ(m_facade.FsIoControl(VOZD::kIoGetDirty, nullptr, 0, &dirty, 4, &returned),
              api::kErrInvalid);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(m_facade.GetVolumeState(&state), api::kErrInvalid);
    EXPECT_EQ(m_facade.SetVolumeInfo(nullptr, 0, VOZD::kNameUtf8, nullptr, VOZD::kVolumeDirty),
              api::kErrInvalid);
    EXPECT_EQ(m_facade.GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                                     VOZD::kNameUtf8, nullptr, 0, nullptr, nullptr),
              api::kErrInvalid);
    CDir* dir = nullptr;
    // Without a driver the path calls answer "not mounted", whereas the volume calls above answer
    // "invalid". Callers can rely on that difference.
    EXPECT_EQ(m_facade.OpenDir(U8("/"), &dir), api::kErrNotMounted);
    EXPECT_EQ(m_facade.FlushAll(), api::kErrNotMounted);
}

TEST_F(MountedTest, ForgedObjectInControlInputIsRefused) {
    m_fs->AddFile("f", "12345");
    VOZD::VOZDFileHandle* handle = nullptr;
    ASSERT_EQ(m_facade.Open(&handle, U8("/f"), 0), api::kOk);
    // The record ties a handle to its facade. VOZDGetInternalHandleEx finds the file object behind
    // it, and the test uses this as the genuine address.
    CVOZDFile file = {&m_device, nullptr, &m_facade, handle, 0};
    VOZD::CFSObject* object = VOZDGetInternalHandleEx(&file);
    ASSERT_EQ(object, handle->file);
    EXPECT_EQ(VOZDGetInternalHandleEx(nullptr), nullptr);

    uint8_t input[16] = {};
    uint64_t sizes[4] = {};
    size_t returned = 0;
    // The control call expects the object's address in the first bytes of the input, so the
    // pointer value itself is copied and not what it points to.
    std::memcpy(input, &object, sizeof(object));
    ASSERT_EQ(m_facade.FsIoControl(VOZD::kIoGetSizes, input, 16, sizes, 32, &returned), api::kOk);
    // The first value is the length of the file, five bytes for "12345".
    EXPECT_EQ(sizes[0], 5u);

    // An address inside a live object, a stack address, a freed object.
    uint8_t garbage[64];
    std::memset(garbage, 0xA5, sizeof(garbage));
    const void* forged[] = {reinterpret_cast<uint8_t*>(object) + 8, garbage,
                            reinterpret_cast<void*>(uintptr_t{0x10})};
    for (const void* pointer : forged) {
        std::memcpy(input, &pointer, sizeof(pointer));
        // The address must be checked against the objects that are really open before it is
        // followed, as none of these leads to a usable object.
        EXPECT_EQ(m_facade.FsIoControl(VOZD::kIoGetSizes, input, 16, sizes, 32, &returned),
                  api::kErrInvalid);
        EXPECT_EQ(returned, 0u);
    }
    ASSERT_EQ(m_facade.Close(handle), api::kOk);
    std::memcpy(input, &object, sizeof(object));  // now a freed block
    EXPECT_EQ(m_facade.FsIoControl(VOZD::kIoGetSizes, input, 16, sizes, 32, &returned),
              api::kErrInvalid);
    EXPECT_TRUE(m_svc.Logged("CFileSystemFake::IoControl(89): invalid object handle"));
    // The record still holds the old handle pointer, so the lookup has to notice that this handle
    // is no longer open.
    EXPECT_EQ(VOZDGetInternalHandleEx(&file), nullptr) << "the handle is closed";
}

TEST(VozdApi, FileRecordAndControlCallOnABlankDevice) {
    // Fixes the size of the record, so a field added or widened by accident is noticed here.
    EXPECT_EQ(sizeof(CVOZDFile), 40u);
    testing_dev::MemDevice device(4096, 512);
    size_t returned = 5;
    uint64_t type = 0;
    // No driver recognises a blank device: nothing is mounted or written.
    EXPECT_EQ(VOZDFsIoControl(&device, VOZD::kIoGetFsType, nullptr, 0, &type, 8, &returned),
              api::kErrNotRecognised);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(device.writes, 0u);
    // Without a device there is nothing to probe. The null last argument shows that the returned
    // size is optional even when the call fails.
    EXPECT_EQ(VOZDFsIoControl(nullptr, VOZD::kIoGetFsType, nullptr, 0, &type, 8, nullptr),
              api::kErrInvalid);
    VOZDDone(1);
}

}  // namespace
