// The chain operations and the management acts inside the engine, over a
// chain of three: record lengths, actions that change nothing, the removal
// of an archive's files (only its own folder goes), the replacement of an
// existing archive that keeps refusals as refusals, the chain size and the
// archive directory rows of acts 861 and 862.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "arcdir/arcdir_table.h"
#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "entry/stub_entry.h"
#include "entry/vdarc/tests/chain_kit.h"
#include "entry/vdarc/vdarcsuppop_chain.h"
#include "orv/acts.h"
#include "stub1/base_obj.h"
#include "stub1/vdarc/vdarccore_list.h"
#include "stub1/vdarc/vdarccore_records.h"
#include "stub1/vdarc/vdarcsupp_db.h"
#include "stub1/vdarc/vdarcsupp_sync.h"

namespace {

using chainkit::Chain;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::TempDir;

// ORV_VDARC_TOOL is a macro this file does not define, so the build has to supply the tool's path.
const std::string kTool = ORV_VDARC_TOOL;

// Any stat failure counts as absent, an unreachable parent folder as well as a missing file.
bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// This is the logical length, so holes count in full. A file that cannot be read by stat adds 0
// instead of failing the test.
uint64_t SizeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// Runs the engine inside the test process over a fresh chain for each test: base 0, increment 1
// over it, increment 2 over 1. The chain is finished before the engine starts. The engine's
// switches are statics shared by the whole process, so TearDown has to put back what SetUp
// changed.
class ChainOps : public ::testing::Test {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("qemu-img", "sfdisk", "sha256sum", "cmp");
        ASSERT_TRUE(m_chain.MakeThree(kTool));
        ::setenv("SIMMAC_ROOT", m_chain.Mac().c_str(), 1);
        // The engine's own data lies below mac, outside the arc folder that Hashes walks. What the
        // engine writes there never shows up as a change to the chain.
        const std::string data = m_chain.Mac() + "/run/ops";
        ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
        _STUB_INIT_PARAMS params{};
        // No terminator is copied: the zeroed params provide it, so the path must be shorter than
        // the field.
        std::memcpy(params.dataDirectory, data.c_str(), data.size());
        ASSERT_EQ(stubInit(kStubInitIgnoreSIP | kStubInitNoRestartWork, &params), 0u);
        // gtest runs TearDown even after SetUp stopped at a failed assertion. This flag keeps it
        // from shutting down an engine that never started.
        m_started = true;
        ASSERT_NE(CStubMan::m_pMan, nullptr);
        // With 0 here the operations only check and leave the files alone, so the tests that
        // delete or pin need 1.
        CBaseObj::m_writeEnable = 1;
        // A counter, not a switch: TearDown takes back exactly this one step.
        ++CBaseObj::m_lockEnable;
        VD_ArcSuppSync::VD_ArcSuppSync_Lock_SetDefaultFolder((data + "/locks").c_str());
    }
    void TearDown() override {
        // The order mirrors SetUp: locks are closed while locking is still enabled, and stubDone
        // comes last. The environment variable is cleared outside the condition because it is set
        // before stubInit and may be there without a running engine.
        if (m_started) {
            VD_ArcSuppSync::VD_ArcSuppSync_Lock_CloseVDArcLocks();
            --CBaseObj::m_lockEnable;
            CBaseObj::m_writeEnable = 0;
            stubDone();
        }
        ::unsetenv("SIMMAC_ROOT");
    }
    // Looks an archive up by its index path alone; the other selector fields stay zero. A failed
    // lookup is reported with its result code but still returns null, since a fatal assertion
    // cannot be used in a function that returns a value. Callers therefore assert the pointer
    // before using it.
    VD_Arc::VDArcListItem* Entry(const std::string& index) {
        _VIRTUAL_DRIVES_ARCHIVE_SELECTOR s{};
        std::snprintf(s.location.path, sizeof s.location.path, "%s", index.c_str());
        uint32_t r = 0;
        VD_Arc::VDArcListItem* item = VD_Arc::VD_Arc_VDArcList_GetItem(
            CStubMan::m_pMan, nullptr, &s, &r, nullptr, false, true, false, false, false);
        EXPECT_NE(item, nullptr) << std::hex << r;
        return item;
    }
    // Builds a zeroed act record with the index path in a selector at byte 0. A size too small for
    // the selector gives all zeros, so nothing is written past the buffer.
    std::vector<uint8_t> Record(size_t size, const std::string& index) {
        std::vector<uint8_t> rec(size, 0);
        if (size >= sizeof(_VIRTUAL_DRIVES_ARCHIVE_SELECTOR)) {
            auto* s = reinterpret_cast<_VIRTUAL_DRIVES_ARCHIVE_SELECTOR*>(rec.data());
            std::snprintf(s->location.path, sizeof s->location.path, "%s", index.c_str());
        }
        return rec;
    }

    // Must stay declared before m_chain, whose initializer reads this folder's path; members are
    // constructed in declaration order.
    TempDir m_dir;
    Chain m_chain{m_dir.path()};
    bool m_started = false;
};

TEST_F(ChainOps, RecordsShorterThanTheirActsAreRefused) {
    // Hashes maps path to content, so an added, removed or altered file breaks the later
    // comparison. Times and empty folders do not count.
    const auto before = m_chain.Hashes();
    struct Row {
        uint32_t act;
        // The test shows that one byte less is refused, not that this length is enough for the act
        // to succeed.
        size_t minimum;
    };
    for (const Row& row : std::vector<Row>{{857, 2664},
                                           {858, 2664},
                                           {859, 2664},
                                           {860, 2664},
                                           {861, 2140},
                                           {862, 2140},
                                           {863, 2140},
                                           {868, 2196},
                                           {871, 22}}) {
        // The null record comes with a sufficient length, so the length cannot be the reason for
        // the refusal. For act 868 that is null with 2196.
        EXPECT_EQ(CStubMan::m_pMan->ActVDCodes(int32_t(row.act), nullptr, row.minimum, nullptr),
                  api::kEngBadParam)
            << row.act;
        // The buffer has the full minimum and only the stated length is one short: for act 861,
        // 2140 bytes allocated and 2139 passed.
        std::vector<uint8_t> rec = Record(row.minimum, m_chain.BaseIndex());
        EXPECT_EQ(
            CStubMan::m_pMan->ActVDCodes(int32_t(row.act), rec.data(), row.minimum - 1, nullptr),
            api::kEngParamTooSmall)
            << row.act;
    }
    EXPECT_EQ(m_chain.Hashes(), before);
}

TEST_F(ChainOps, AnUnknownActionAndARepeatedPinChangeNothing) {
    VD_Arc::VDArcListItem* base = Entry(m_chain.BaseIndex());
    ASSERT_NE(base, nullptr);
    const auto before = m_chain.Hashes();
    EXPECT_EQ(
        VD_ArcSuppOp::VD_ArcSuppOp_ManageVDArc(CStubMan::m_pMan, VD_ArcSuppOp::VDArcManageAction(9),
                                               base, 1, nullptr, true, nullptr, false, 0),
        0u);
    // Item 2 was never pinned, so this asks for the state it already has: success, and no file
    // rewritten.
    EXPECT_EQ(
        VD_ArcSuppOp::VD_ArcSuppOp_ManageVDArc(CStubMan::m_pMan, VD_ArcSuppOp::VDArcManage_Unpin,
                                               base, 2, nullptr, false, nullptr, false, 0),
        0u);
    EXPECT_EQ(m_chain.Hashes(), before);
    // No such item.
    EXPECT_EQ(
        VD_ArcSuppOp::VD_ArcSuppOp_ManageVDArc(CStubMan::m_pMan, VD_ArcSuppOp::VDArcManage_Pin,
                                               base, 5, nullptr, false, nullptr, false, 0),
        api::kEngBadArchive);
    // In virtual mode the operations check and change nothing.
    CBaseObj::m_writeEnable = 0;
    for (const auto action : {VD_ArcSuppOp::VDArcManage_Pin, VD_ArcSuppOp::VDArcManage_Merge,
                              VD_ArcSuppOp::VDArcManage_ChangeLabel}) {
        // The label "x" goes along with all three actions, though only one of them is about a
        // label.
        EXPECT_EQ(VD_ArcSuppOp::VD_ArcSuppOp_ManageVDArc(CStubMan::m_pMan, action, base, 1, nullptr,
                                                         false, "x", false, 0),
                  0u)
            << action;
    }
    // Delete is tried on item 2, outside the loop, because item 1 has a child and its deletion is
    // refused further down.
    EXPECT_EQ(
        VD_ArcSuppOp::VD_ArcSuppOp_ManageVDArc(CStubMan::m_pMan, VD_ArcSuppOp::VDArcManage_Delete,
                                               base, 2, nullptr, true, nullptr, false, 0),
        0u);
    // Writing is enabled again before the remaining cases, so that unchanged files there come from
    // the refusals and not from virtual mode.
    CBaseObj::m_writeEnable = 1;
    EXPECT_EQ(m_chain.Hashes(), before);
    // No archive partition is mounted under a letter here, nor unmounted.
    using M = _MOUNT_VIRTUAL_DRIVES_ARCHIVE_PART_INFO;
    for (const uint16_t letter : {uint16_t('E'), uint16_t(0)}) {
        M mount;
        // The mount record names the archive by its guid, not by a path. Only a nonzero result is
        // expected, no particular code.
        mount.set_u64(M::kOffKey, base->descriptor->self.guid);
        mount.set_u16(M::kOffLetter, letter);
        EXPECT_NE(CStubMan::m_pMan->ActVDCodes(871, mount.raw, sizeof mount.raw, nullptr), 0u)
            << letter;
    }
    EXPECT_EQ(m_chain.Hashes(), before);
    // The one-item delete refuses an increment with a child.
    EXPECT_EQ(
        VD_ArcSuppOp::VD_ArcSuppOp_ManageVDArc(CStubMan::m_pMan, VD_ArcSuppOp::VDArcManage_Delete,
                                               base, 1, nullptr, true, nullptr, false, 0),
        api::kEngVDArcCannotDelete);
    EXPECT_EQ(m_chain.Hashes(), before);
}

TEST_F(ChainOps, TheChainSizeIsItsFiles) {
    VD_Arc::VDArcListItem* base = Entry(m_chain.BaseIndex());
    ASSERT_NE(base, nullptr);
    uint64_t files = 0;
    // Six files make up the sum: arc.vfi and hdd-0.vhdx in arc, then an index and a differencing
    // drive in each of inc_1_0_1 and inc_2_1_2.
    for (uint32_t i = 0; i < 3; ++i) {
        files += SizeOf(m_chain.At(i).indexPath) + SizeOf(m_chain.At(i).drive);
    }
    EXPECT_EQ(VD_ArcSuppOp::VD_ArcSuppOp_GetVDArcChainSize(CStubMan::m_pMan, base), files);
    // A null archive has size 0 and is not an error.
    EXPECT_EQ(VD_ArcSuppOp::VD_ArcSuppOp_GetVDArcChainSize(CStubMan::m_pMan, nullptr), 0u);
}

// Covers both ways to name the archive to delete: by its index file alone, with null folder and
// name, or by folder and name as well. What goes depends on whether the index file is named after
// its folder.
TEST_F(ChainOps, OnlyTheArchivesOwnFolderIsRemoved) {
    // An index file that is not named after its folder: the folder holds
    // other things, which stay.
    const std::string folder = m_dir.path() + "/shared";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // The base drive is used because it has no parent, so its copy can be indexed on its own.
    ASSERT_EQ(RunShell("cp " + Quote(m_chain.At(0).drive) + " " + Quote(folder) +
                       "/hdd-0.vhdx && echo keep > " + Quote(folder) + "/notes.txt"),
              0);
    std::string out;
    ASSERT_EQ(
        m_chain.Tool(kTool,
                     "index " + Quote(folder + "/other.vfi") + " " + Quote(folder + "/hdd-0.vhdx"),
                     &out),
        0)
        << out;
    _STUB_FILE_INFO info = Chain::File(folder + "/other.vfi");
    unsigned error = 0;
    // Here other.vfi lies in the folder "shared", so the names differ: the index and the drive it
    // lists go, and the folder stays with notes.txt.
    EXPECT_TRUE(VD_ArcSuppOp::VD_ArcSuppOp_DeleteVDArc(CStubMan::m_pMan, &info, nullptr, nullptr,
                                                       nullptr, &error));
    EXPECT_FALSE(Exists(folder + "/other.vfi"));
    EXPECT_FALSE(Exists(folder + "/hdd-0.vhdx"));
    EXPECT_TRUE(Exists(folder + "/notes.txt"));
    // A folder without an index file is nobody's archive: nothing goes.
    _STUB_FILE_INFO none = Chain::File(folder + "/other.vfi");
    EXPECT_FALSE(VD_ArcSuppOp::VD_ArcSuppOp_DeleteVDArc(CStubMan::m_pMan, &none, nullptr, nullptr,
                                                        nullptr, &error));
    EXPECT_TRUE(Exists(folder + "/notes.txt"));
    // A folder and a name that are not one file name are refused.
    EXPECT_FALSE(VD_ArcSuppOp::VD_ArcSuppOp_DeleteVDArc(
        CStubMan::m_pMan, &none, m_dir.path().c_str(), "..", nullptr, &error));
    // The name ".." would lead out of the given folder; the surviving base index shows that the
    // chain below it was left alone.
    EXPECT_TRUE(Exists(m_chain.BaseIndex()));
    // The base's own folder "F/N/N.vfi" goes whole.
    _STUB_FILE_INFO base = Chain::File(m_chain.BaseIndex());
    EXPECT_TRUE(VD_ArcSuppOp::VD_ArcSuppOp_DeleteVDArc(
        CStubMan::m_pMan, &base, m_dir.path().c_str(), "arc", nullptr, &error));
    // F is the temporary folder and N is "arc". The increments' folders lie inside arc and go with
    // it, while "shared" beside it is untouched.
    EXPECT_FALSE(Exists(m_chain.At(0).folder));
    EXPECT_TRUE(Exists(folder + "/notes.txt"));
}

TEST_F(ChainOps, ReplacingAnExistingArchiveKeepsRefusals) {
    VD_Arc::VDArcListItem* base = Entry(m_chain.BaseIndex());
    ASSERT_NE(base, nullptr);
    // A pinned last increment: the chain cannot go, and nothing is removed
    // by its folder instead.
    ASSERT_EQ(
        VD_ArcSuppOp::VD_ArcSuppOp_ManageVDArc(CStubMan::m_pMan, VD_ArcSuppOp::VDArcManage_Pin,
                                               base, 2, nullptr, false, nullptr, false, 0),
        0u);
    // Taken after the pin, so that whatever pinning writes is not counted as a change.
    const auto before = m_chain.Hashes();
    _STUB_FILE_INFO inc2 = Chain::File(m_chain.At(2).indexPath);
    EXPECT_EQ(VD_ArcSuppOp::VD_ArcSuppOp_DeleteVDArcIfExists(CStubMan::m_pMan, &inc2),
              api::kEngVDArcPinned);
    EXPECT_EQ(m_chain.Hashes(), before);
    // An increment with a child is not deletable on its own.
    _STUB_FILE_INFO inc1 = Chain::File(m_chain.At(1).indexPath);
    // Item 2 reads through the drive of item 1, which therefore cannot go first. The pin on item 2
    // is still set, yet the code returned is about the child.
    EXPECT_EQ(VD_ArcSuppOp::VD_ArcSuppOp_DeleteVDArcIfExists(CStubMan::m_pMan, &inc1),
              api::kEngVDArcCannotDelete);
    EXPECT_EQ(m_chain.Hashes(), before);
    // Nothing there: nothing to do.
    _STUB_FILE_INFO none = Chain::File(m_dir.path() + "/none/none.vfi");
    EXPECT_EQ(VD_ArcSuppOp::VD_ArcSuppOp_DeleteVDArcIfExists(CStubMan::m_pMan, &none), 0u);
    // Unpinned, the last increment goes with its folder; the rest stays.
    ASSERT_EQ(
        VD_ArcSuppOp::VD_ArcSuppOp_ManageVDArc(CStubMan::m_pMan, VD_ArcSuppOp::VDArcManage_Unpin,
                                               base, 2, nullptr, false, nullptr, false, 0),
        0u);
    // The same call that was refused above now succeeds, so the pin alone stood in its way.
    EXPECT_EQ(VD_ArcSuppOp::VD_ArcSuppOp_DeleteVDArcIfExists(CStubMan::m_pMan, &inc2), 0u);
    EXPECT_FALSE(Exists(m_chain.At(2).folder));
    EXPECT_TRUE(Exists(m_chain.At(1).indexPath));
    EXPECT_TRUE(Exists(m_chain.BaseIndex()));
}

TEST_F(ChainOps, Acts861And862AddAndRemoveTheRows) {
    VD_ArcSupp::IVDArcDirectory* directory = VD_ArcSupp::VD_ArcSupp_ArchiveDB_GetDirectory();
    ASSERT_NE(directory, nullptr) << "the engine opens its archive directory";
    // No settings name the directory's place here: the test's folder.
    ArchiveDirectory::IArchiveTable* table = ArchiveDirectory::getArchiveTable();
    ASSERT_NE(table, nullptr);
    // The location has to be set before load, and both before the acts, so that the rows are read
    // from and kept in the test's folder.
    table->setLocation(("file://" + m_dir.path()).c_str());
    table->load();
    VD_Arc::VDArcListItem* base = Entry(m_chain.BaseIndex());
    ASSERT_NE(base, nullptr);
    ASSERT_NE(base->descriptor, nullptr);
    // The rows are looked up by this key, not by the archive's path.
    const uint64_t guid = base->descriptor->self.guid;
    std::vector<uint8_t> rec =
        Record(sizeof(_VIRTUAL_DRIVES_ARCHIVE_SELECTOR), m_chain.BaseIndex());
    EXPECT_EQ(CStubMan::m_pMan->ActVDCodes(861, rec.data(), rec.size(), nullptr), 0u);
    EXPECT_TRUE(directory->Exists(guid));
    EXPECT_EQ(CStubMan::m_pMan->ActVDCodes(862, rec.data(), rec.size(), nullptr), 0u);
    EXPECT_FALSE(directory->Exists(guid));
    // An archive that is gone still loses its rows by its key.
    EXPECT_EQ(CStubMan::m_pMan->ActVDCodes(861, rec.data(), rec.size(), nullptr), 0u);
    // The row must be back first, otherwise its absence at the end would prove nothing.
    ASSERT_TRUE(directory->Exists(guid));
    std::vector<uint8_t> gone = Record(rec.size(), m_dir.path() + "/none/none.vfi");
    reinterpret_cast<_VIRTUAL_DRIVES_ARCHIVE_SELECTOR*>(gone.data())->imageId = guid;
    // The path leads nowhere, so the act reports an error, yet the row found through imageId is
    // removed. A nonzero result from act 862 thus does not mean that the directory is unchanged.
    EXPECT_NE(CStubMan::m_pMan->ActVDCodes(862, gone.data(), gone.size(), nullptr), 0u);
    EXPECT_FALSE(directory->Exists(guid));
}

TEST_F(ChainOps, Act868PlacesTheIndexBesideTheLastGivenDrive) {
    using R = _CREATE_VIRTUAL_DRIVES_ARCHIVE_INDEX_INFO;
    // The record is a fixed head followed by the drive entries, so its size has to agree with the
    // count of 3 stored below.
    const size_t size = R::kOffDrives + 3 * R::kDriveSize;
    std::vector<uint8_t> rec(size, 0);
    std::memcpy(rec.data() + R::kOffArchiveName, "loose", 5);
    const uint32_t count = 3;
    std::memcpy(rec.data() + R::kOffDrivesNumber, &count, 4);
    auto put = [&](uint32_t i, uint32_t kind, const std::string& path) {
        // Entry i starts i * kDriveSize bytes after kOffDrives, with the kind first and the path
        // at its own offset. Values are copied as bytes, which needs no alignment, and the zeroed
        // buffer ends the path.
        uint8_t* e = rec.data() + R::kOffDrives + i * R::kDriveSize;
        std::memcpy(e, &kind, 4);
        std::memcpy(e + _VIRTUAL_DRIVE_LOCATOR::kOffFilePath, path.data(), path.size());
    };
    // Only entry 0 has kind 1. The index lands beside its drive in arc although entries 1 and 2
    // follow with paths of their own, so position in the list does not decide by itself.
    put(0, 1, m_chain.At(0).drive);
    put(1, 0, m_chain.At(1).drive);
    put(2, 7, m_chain.At(2).drive);
    EXPECT_EQ(CStubMan::m_pMan->ActVDCodes(868, rec.data(), rec.size(), nullptr), 0u);
    EXPECT_TRUE(Exists(m_chain.At(0).folder + "/loose.vfi"));
    EXPECT_FALSE(Exists(m_chain.At(2).folder + "/loose.vfi"));
    // Names that would put the index elsewhere are refused.
    for (const char* bad : {"../up", "a/b", "..", ".", "x?y", "a\tb"}) {
        // Without clearing, the tail of a longer name would remain: "a/b" over "../up" reads
        // "a/bup", and ".." after that reads "..bup", which is no longer the case meant here.
        std::memset(rec.data() + R::kOffArchiveName, 0, R::kArchiveNameSize);
        std::memcpy(rec.data() + R::kOffArchiveName, bad, std::strlen(bad));
        EXPECT_EQ(CStubMan::m_pMan->ActVDCodes(868, rec.data(), rec.size(), nullptr),
                  api::kEngNameInvalidChars)
            << bad;
    }
    // From the arc folder, "../up" would have put the index here, one level higher.
    EXPECT_FALSE(Exists(m_dir.path() + "/up.vfi"));
}

}  // namespace
