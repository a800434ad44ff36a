// The merge, rearrange, delete, list-removal and snapshot-storage acts called
// on the engine started in this process over a simulated Mac (archives made
// first by orv_arc backup): what they write and what their refusals leave
// untouched, the directory rows they change, and the marker file as ntfscat
// reads it from the volume.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "arcdir/arcdir_table.h"
#include "archive/arc_records.h"
#include "archive/imgref.h"
#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "entry/stub_entry.h"
#include "macxio/bio.h"
#include "orv/acts.h"
#include "orv_arc_cut.h"
#include "orv_arc_mac_fixture.h"
#include "stub1/arc/arc.h"
#include "stub1/arc/arc_validate.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/part.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

namespace AD = ArchiveDirectory;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::Sha256Of;

const std::string kTool = ORV_ARC_TOOL;

// The reference from CreateEmptyRef3 is released with free, so a unique_ptr with the default
// delete would pair it with the wrong deallocator.
struct RefFree {
    void operator()(imgref_* r) const { std::free(r); }
};

// Fixture for all the tests: fat.vbf and ntfs.vbf are written by the command-line tool first, then
// the engine is started inside the test process with writing switched on. Tests reach the engine
// through CStubMan::m_pMan, and its switches are static, so whatever a test changes has to be put
// back before the next one runs.
class ArcActs : public orvarctest::SampleMacTest {
protected:
    // An empty list here; the one test that needs ntfscat asks for it itself with
    // ORV_REQUIRE_TOOL.
    std::vector<const char*> ExtraTools() const override { return {}; }

    void SetUp() override {
        orvarctest::SampleMacTest::SetUp();
        // A failed ASSERT or a skip in the base SetUp returns only from that function, so its
        // outcome is checked here before anything is built on it.
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
        std::string out;
        ASSERT_EQ(RunTool(kTool, "backup disk0s1 fat.vbf", &out, "", ""), 0) << out;
        ASSERT_EQ(RunTool(kTool, "backup disk0s3 ntfs.vbf", &out, "", ""), 0) << out;
        ::setenv("SIMMAC_ROOT", m_mac.c_str(), 1);
        const std::string data = m_mac + "/run/orv_arc";
        std::filesystem::create_directories(data);
        // The value-initialised params are all zero, and that supplies the terminator of
        // dataDirectory: the copy below takes the characters of the path without one.
        _STUB_INIT_PARAMS params{};
        std::memcpy(params.dataDirectory, data.c_str(), data.size());
        ASSERT_EQ(stubInit(kStubInitIgnoreSIP | kStubInitNoRestartWork, &params), 0u);
        // Set only once stubInit has returned 0, so that TearDown does not stop an engine that
        // never started.
        m_started = true;
        ASSERT_NE(CStubMan::m_pMan, nullptr);
        // With 1 the acts really write; tests set it to 0 for virtual mode and must set it back.
        // The lock switch below is a count, so each increment needs its own decrement.
        CBaseObj::m_writeEnable = 1;
        ++CBaseObj::m_lockEnable;
    }

    // Clears a break that a failed test may have left pending, then puts the two switches back and
    // stops the engine. SetUp may have ended early, hence the test of m_started.
    void TearDown() override {
        if (m_started) {
            BrkClear();
            --CBaseObj::m_lockEnable;
            CBaseObj::m_writeEnable = 0;
            stubDone();
        }
        ::unsetenv("SIMMAC_ROOT");
    }

    CStubMan* Man() { return CStubMan::m_pMan; }

    // Walks the used partitions of a disk, passing over extended ones, and matches the Linux
    // number: Partition(0, 3) is disk0s3. An unknown disk makes the loop start at null, so it
    // gives nullptr just as an unknown slice does.
    CPartition* Partition(unsigned disk, unsigned slice) {
        CDisk* d = Man()->GetComputer()->GetDiskByNumber(disk);
        for (CPartition* p = d != nullptr ? d->GetFirstNotFreePartitionEx() : nullptr; p != nullptr;
             p = d->GetNextNotFreePartitionEx(p)) {
            if (!p->IsExtended() && p->GetLinuxNumber() == slice) {
                return p;
            }
        }
        return nullptr;
    }

    // The listed, opened archive of a file and its handle.
    CArchive* Listed(const std::string& path, uint64_t* handle = nullptr) {
        std::unique_ptr<imgref_, RefFree> ref(CreateEmptyRef3("", path.c_str(), 0, 0, nullptr));
        CArchive* a = CArcList::Engine()->GetArcHandle(nullptr, ref.get(), nullptr, nullptr, 0, 0);
        // The handle is written only when the archive was found and the caller asked for one;
        // otherwise the caller's variable keeps its value, which is why callers start it at 0.
        if (a != nullptr && handle != nullptr) {
            *handle = CArcList::Engine()->Add(a);
        }
        return a;
    }

    // The archive's directory row, as a backup leaves it.
    uint64_t RecordRow(const std::string& path) {
        CArchive* a = Listed(path);
        EXPECT_NE(a, nullptr) << path;
        // ASSERT macros cannot be used in a function that returns a value, so a failure is noted
        // by EXPECT and reported to the caller as GUID 0.
        if (a == nullptr || a->Open(0, 0) != 0) {
            return 0;
        }
        const uint64_t guid = a->GetImageGUID();
        IArchiveRows* rows = ArchiveRows();
        // The row is recorded between BeginRows and EndRows, and the token from the first must be
        // handed to the second. The archive stays open until the rows are ended.
        void* t = rows->BeginRows();
        EXPECT_EQ(rows->RecordArchive(a, nullptr, guid, 0, 0), 0u);
        rows->EndRows(t, true);
        a->Close(0);
        return guid;
    }

    // Looks a row up by GUID, split into 32-bit halves: 0x1122334455667788 gives low 0x55667788
    // and high 0x11223344. The predicate list holds only a pointer to the local predicate, which
    // must therefore live until select_ returns. A failed select and an empty selection both give
    // nullptr. The row comes from the table's current selection, so read it before selecting
    // again.
    static AD::CTableRow* Row(uint64_t guid) {
        AD::ARC_GUID g;
        g.low = uint32_t(guid);
        g.high = uint32_t(guid >> 32);
        AD::IsArcGUID by(g);
        AD::PredicateList p;
        p.push_back(&by);
        AD::IArchiveTable* table = AD::getArchiveTable();
        if (table->select_(p) != AD::kOk || table->selection().size() == 0) {
            return nullptr;
        }
        return table->selection().front();
    }

    // Builds the variable-length record: the two strings start at offset kSize - 1, each with its
    // own zero byte. With an empty index and a name of 8 characters the total is kSize - 1 + 1 + 9
    // = kSize + 9, and that total goes into the first four bytes. A handle of 0 leaves the archive
    // to be found by name.
    static std::vector<uint8_t> GetHandleRecord(const std::string& index, const std::string& name,
                                                uint64_t handle = 0,
                                                const std::string& password = "") {
        std::vector<uint8_t> r(_GET_ARC_HANDLE_INFO::kSize - 1, 0);
        r.insert(r.end(), index.begin(), index.end());
        r.push_back(0);
        r.insert(r.end(), name.begin(), name.end());
        r.push_back(0);
        const uint32_t n = uint32_t(r.size());
        std::memcpy(&r[0], &n, 4);
        std::memcpy(&r[_GET_ARC_HANDLE_INFO::kOffHandle], &handle, 8);
        // Copied without a terminator; the zeros the record was filled with end it.
        std::memcpy(&r[_GET_ARC_HANDLE_INFO::kOffPassword], password.data(), password.size());
        return r;
    }

    // The first name is the archive to be made and the rest are its sources, but the count covers
    // them all: {out, fat, ntfs} stores 3 and yields a merged archive with 2 references.
    static std::vector<uint8_t> MergeRecord(const std::vector<std::string>& names) {
        std::vector<uint8_t> r(_MERGE_ARCHIVES_INFO::kSize - 1, 0);
        r.push_back(0);  // no index file
        for (const std::string& n : names) {
            r.insert(r.end(), n.begin(), n.end());
            r.push_back(0);
        }
        const uint32_t length = uint32_t(r.size()), count = uint32_t(names.size());
        std::memcpy(&r[0], &length, 4);
        std::memcpy(&r[kMergeOffNameCount], &count, 4);
        return r;
    }

    // Every file of the test's folder with its SHA-256.
    std::map<std::string, std::string> Files() { return orvarctest::Family(m_dir.path(), ""); }

    // True while the engine runs in this process; a test that stops the engine itself must clear
    // it, or TearDown would stop it a second time.
    bool m_started = false;
};

// Act 312 by name: the archive's files and its directory row are gone and
// the list no longer holds it.
TEST_F(ArcActs, DeleteByNameRemovesFilesAndRow) {
    const std::string fat = Here("fat.vbf");
    const uint64_t guid = RecordRow(fat);
    ASSERT_NE(guid, 0u);
    ASSERT_NE(Row(guid), nullptr);
    ASSERT_TRUE(std::filesystem::exists(Here("fat.vfm")));
    // Taken before the delete to show at the end that the neighbouring archive in the same folder
    // was not touched.
    const std::string ntfs = Sha256Of(Here("ntfs.vbf"));
    std::vector<uint8_t> rec = GetHandleRecord("", fat);
    // With writes off the archive is found and nothing is deleted.
    const std::map<std::string, std::string> before = Files();
    CBaseObj::m_writeEnable = 0;
    EXPECT_EQ(Man()->Vbf_ArcDeleteArchive(rec.data(), rec.size(), nullptr), 0u);
    CBaseObj::m_writeEnable = 1;
    EXPECT_EQ(Files(), before);
    EXPECT_NE(Row(guid), nullptr);
    // The engine gets the record as a writable buffer, so the handle field is zeroed again to make
    // the second delete go by name as the first did.
    std::memset(&rec[_GET_ARC_HANDLE_INFO::kOffHandle], 0, 8);
    EXPECT_EQ(Man()->Vbf_ArcDeleteArchive(rec.data(), rec.size(), nullptr), 0u);
    EXPECT_FALSE(std::filesystem::exists(fat));
    EXPECT_FALSE(std::filesystem::exists(Here("fat.vfm")));
    EXPECT_EQ(Row(guid), nullptr);
    EXPECT_EQ(CArcList::Engine()->GetArcHandleByGUID(guid), nullptr);
    EXPECT_EQ(Sha256Of(Here("ntfs.vbf")), ntfs);
}

// Act 312 by handle; a handle the engine never gave is refused without
// being followed, and bad records change nothing.
TEST_F(ArcActs, DeleteByHandleAndRefusals) {
    const std::string fat = Here("fat.vbf");
    const std::map<std::string, std::string> before = Files();
    struct Case {
        const char* what;
        std::vector<uint8_t> record;
        size_t length;
        uint32_t code;
    };
    // The name in this record is valid, yet the call must fail: a nonzero handle decides alone,
    // with no fallback to the name.
    std::vector<uint8_t> unknown = GetHandleRecord("", fat, 0x5A5A5A5A5A5AULL);
    std::vector<uint8_t> longer = GetHandleRecord("", fat);
    // Only the length field lies here, by 100 bytes; the buffer and the length passed to the call
    // still agree with each other.
    const uint32_t tooLong = uint32_t(longer.size() + 100);
    std::memcpy(&longer[0], &tooLong, 4);
    std::vector<uint8_t> shortField = GetHandleRecord("", fat);
    const uint32_t small = 1000;
    std::memcpy(&shortField[0], &small, 4);
    std::vector<Case> cases = {
        {"unknown handle", unknown, unknown.size(), api::kEngBadArchive},
        {"length field past the record", longer, longer.size(), api::kEngBadParam},
        {"length field below the minimum", shortField, shortField.size(), api::kEngBadParam},
        {"record shorter than the minimum", unknown, 1000, api::kEngBadParam},
    };
    // The last case reuses the record with the unknown handle but passes 1000 bytes, and expects
    // kEngBadParam rather than kEngBadArchive: sizes are checked before the handle is looked up.
    // The folder is compared after each case, so a damaged file is traced to the case that caused
    // it.
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Man()->Vbf_ArcDeleteArchive(c.record.data(), c.length, nullptr), c.code);
        EXPECT_EQ(Files(), before);
    }
    EXPECT_EQ(Man()->Vbf_ArcDeleteArchive(nullptr, 2000, nullptr), api::kEngBadParam);
    uint64_t handle = 0;
    ASSERT_NE(Listed(fat, &handle), nullptr);
    // Both strings are empty, so the handle is the only thing that can identify the archive.
    std::vector<uint8_t> rec = GetHandleRecord("", "", handle);
    EXPECT_EQ(Man()->Vbf_ArcDeleteArchive(rec.data(), rec.size(), nullptr), 0u);
    EXPECT_FALSE(std::filesystem::exists(fat));
    // The handle of the deleted archive names nothing now.
    EXPECT_EQ(CArcList::Engine()->Find(handle), nullptr);
    std::vector<uint8_t> stale = GetHandleRecord("", "", handle);
    EXPECT_EQ(Man()->Vbf_ArcDeleteArchive(stale.data(), stale.size(), nullptr),
              api::kEngBadArchive);
}

// The password of a delete reaches no log, in no form.
TEST_F(ArcActs, DeletePasswordNeverLogged) {
    // The archive does not exist, so the delete takes its failing path, where an error report
    // could carry the record's fields along.
    std::vector<uint8_t> rec = GetHandleRecord("", Here("none.vbf"), 0, "Qz7secret");
    EXPECT_NE(Man()->Vbf_ArcDeleteArchive(rec.data(), rec.size(), nullptr), 0u);
    // Log lines still held in memory would escape the search below, so they are written out first.
    CStubMan::FlushLogs();
    std::string out;
    RunShell("grep -rl -e Qz7secret -e '??apw' " + Quote(m_mac + "/run") + " 2>/dev/null", &out);
    EXPECT_EQ(out, "");
}

// A merge in virtual mode writes nothing; a stream name is refused even
// then; records that are short or whose names run past them are refused.
TEST_F(ArcActs, MergeRefusalsAndPlanning) {
    const std::map<std::string, std::string> before = Files();
    const std::string out = Here("merged.vbf");
    std::vector<uint8_t> plan = MergeRecord({out, Here("fat.vbf")});
    CBaseObj::m_writeEnable = 0;
    EXPECT_EQ(Man()->Vbf_ArcMerge(plan.data(), plan.size(), nullptr), 0u);
    // Writing is still off here, which shows that the kind of target name is checked even when the
    // merge would only be planned.
    std::vector<uint8_t> ftp = MergeRecord({"ftp://host/m.vbf", Here("fat.vbf")});
    EXPECT_EQ(Man()->Vbf_ArcMerge(ftp.data(), ftp.size(), nullptr), kArcErrNoRandomAccess);
    // Writing is on for the malformed records below, so the unchanged folder at the end is due to
    // the refusals and not to virtual mode.
    CBaseObj::m_writeEnable = 1;
    EXPECT_EQ(Files(), before);

    std::vector<uint8_t> cut = MergeRecord({out, Here("fat.vbf")});
    // Three bytes are the terminator and the last two letters, so the record ends in "fat.v" with
    // no zero byte. The length field is rewritten to match, leaving the unended name as the only
    // defect.
    cut.resize(cut.size() - 3);  // the last name loses its end
    const uint32_t n = uint32_t(cut.size());
    std::memcpy(&cut[0], &n, 4);
    std::vector<uint8_t> many = MergeRecord({out, Here("fat.vbf")});
    // Nine names are claimed and two are present, so reading them by count would leave the record.
    const uint32_t count = 9;
    std::memcpy(&many[kMergeOffNameCount], &count, 4);
    std::vector<uint8_t> none = MergeRecord({out});
    const uint32_t zero = 0;
    std::memcpy(&none[kMergeOffNameCount], &zero, 4);
    EXPECT_EQ(Man()->Vbf_ArcMerge(cut.data(), cut.size(), nullptr), api::kEngBadParam);
    EXPECT_EQ(Man()->Vbf_ArcMerge(many.data(), many.size(), nullptr), api::kEngBadParam);
    EXPECT_EQ(Man()->Vbf_ArcMerge(none.data(), none.size(), nullptr), api::kEngBadParam);
    // Two codes are kept apart: 1000 bytes is below the fixed minimum and gives kEngParamTooSmall,
    // while one byte less than the length field claims gives kEngBadParam.
    EXPECT_EQ(Man()->Vbf_ArcMerge(plan.data(), 1000, nullptr), api::kEngParamTooSmall);
    EXPECT_EQ(Man()->Vbf_ArcMerge(plan.data(), plan.size() - 1, nullptr), api::kEngBadParam);
    EXPECT_EQ(Man()->Vbf_ArcMerge(nullptr, 2000, nullptr), api::kEngBadParam);
    EXPECT_EQ(Files(), before);
}

// A merged archive refers to each source without copying it: the sources
// are unchanged, the merged file is a header only, the directory rows of
// the sources name it as their parent, and removing it from the list drops
// the sources it holds too.
TEST_F(ArcActs, MergeRefersToSourcesAndRecordsThem) {
    const std::string fat = Here("fat.vbf"), ntfs = Here("ntfs.vbf");
    // The sources need their rows before the merge, since the merge is expected to update them
    // with the parent.
    const uint64_t fatGuid = RecordRow(fat), ntfsGuid = RecordRow(ntfs);
    const std::string fatSha = Sha256Of(fat), ntfsSha = Sha256Of(ntfs);
    const std::string out = Here("merged.vbf");
    std::vector<uint8_t> rec = MergeRecord({out, fat, ntfs});
    ASSERT_EQ(Man()->Vbf_ArcMerge(rec.data(), rec.size(), nullptr), 0u);
    EXPECT_EQ(Sha256Of(fat), fatSha);
    EXPECT_EQ(Sha256Of(ntfs), ntfsSha);
    ASSERT_TRUE(std::filesystem::exists(out));
    EXPECT_LT(std::filesystem::file_size(out), 64u << 10);

    std::ifstream f(out, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_GE(bytes.size(), sizeof(IMGHDR));
    IMGHDR h;
    std::memcpy(&h, bytes.data(), sizeof h);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.magic), 4), "VImg");
    EXPECT_EQ(h.kind, IMGHDR::kKindComplex);
    EXPECT_EQ(h.refCount, 2u);
    // Built from a pair of iterators, the string keeps the zero bytes of the file, so the search
    // for the source paths covers all of it.
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_NE(text.find(fat), std::string::npos);
    EXPECT_NE(text.find(ntfs), std::string::npos);

    CArchive* merged = Listed(out);
    ASSERT_NE(merged, nullptr);
    ASSERT_EQ(merged->Open(0, 0), 0u);
    const uint64_t guid = merged->GetImageGUID();
    // Its children are the sources, found through the references.
    CArchive** children = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(merged->GetChildren(&children, &count, 0), 0u);
    std::vector<std::string> childNames;
    for (uint32_t i = 0; i < count; ++i) {
        childNames.push_back(children[i] != nullptr && children[i]->GetArchiveName() != nullptr
                                 ? children[i]->GetArchiveName()
                                 : "");
    }
    // The array belongs to the caller, but the archives it points to do not; the names were copied
    // into strings above, so nothing refers to the array any more.
    delete[] children;
    EXPECT_EQ(count, 2u);
    EXPECT_NE(std::find(childNames.begin(), childNames.end(), fat), childNames.end());
    EXPECT_NE(std::find(childNames.begin(), childNames.end(), ntfs), childNames.end());
    merged->Close(0);
    for (uint64_t source : {fatGuid, ntfsGuid}) {
        AD::CTableRow* row = Row(source);
        ASSERT_NE(row, nullptr);
        AD::ARC_GUID parent;
        ASSERT_TRUE(row->fieldAsGUID(AD::ParentID, parent)) << row->fieldAsString(AD::Location);
        // Joins the halves that Row splits. The cast must come before the shift, because shifting
        // a 32-bit value by 32 is undefined.
        EXPECT_EQ(uint64_t(parent.high) << 32 | parent.low, guid);
        EXPECT_EQ(row->fieldAsInt(AD::ParentType), 5);
    }
    ASSERT_NE(Row(guid), nullptr);

    // Puts both sources on the list just before the removal; otherwise the lookups below could
    // come back empty without the removal having done anything.
    ASSERT_NE(Listed(fat), nullptr);
    ASSERT_NE(Listed(ntfs), nullptr);
    EXPECT_EQ(Man()->Vbf_ArcDeleteFromList(guid, out.c_str()), 0u);
    EXPECT_EQ(CArcList::Engine()->GetArcHandleByFilename(out.c_str()), nullptr);
    EXPECT_EQ(CArcList::Engine()->GetArcHandleByGUID(fatGuid), nullptr);
    EXPECT_EQ(CArcList::Engine()->GetArcHandleByGUID(ntfsGuid), nullptr);
    // The rows stay; so do the files.
    EXPECT_NE(Row(fatGuid), nullptr);
    EXPECT_TRUE(std::filesystem::exists(out));
}

// A merge broken by the user: 0x10091, no merged archive is left and the
// sources stay whole.
TEST_F(ArcActs, MergeBreakLeavesNoArchive) {
    const std::map<std::string, std::string> before = Files();
    const std::string out = Here("broken.vbf");
    std::vector<uint8_t> rec = MergeRecord({out, Here("fat.vbf"), Here("ntfs.vbf")});
    // The break is requested before the act starts, so the merge meets it at its first check. It
    // stays pending until BrkClear, which must come before any further act.
    SetBreak();
    EXPECT_EQ(Man()->Vbf_ArcMerge(rec.data(), rec.size(), nullptr), kBioErrAborted);
    BrkClear();
    EXPECT_EQ(Files(), before);
    EXPECT_EQ(CArcList::Engine()->GetArcHandleByFilename(out.c_str()), nullptr);
}

// A merge whose record names one archive only: the merged archive has no
// references.
TEST_F(ArcActs, MergeWithoutSources) {
    const std::string out = Here("empty.vbf");
    std::vector<uint8_t> rec = MergeRecord({out});
    ASSERT_EQ(Man()->Vbf_ArcMerge(rec.data(), rec.size(), nullptr), 0u);
    std::ifstream f(out, std::ios::binary);
    IMGHDR h{};
    f.read(reinterpret_cast<char*>(&h), sizeof h);
    // A short read sets the fail bit, so this proves that a whole header was read and that the
    // zero below comes from the file and not from the initialiser.
    ASSERT_TRUE(f.good());
    EXPECT_EQ(h.refCount, 0u);
}

// Rearrange refuses what it cannot trust, and a break leaves no new
// archive.
TEST_F(ArcActs, RearrangeRefusalsAndBreak) {
    const std::map<std::string, std::string> before = Files();
    const std::string target = Here("re.vbf");
    std::vector<uint8_t> backup(_BACKUP_INFO::kSize + target.size() + 1, 0);
    const uint32_t length = uint32_t(backup.size()), level = 1;
    std::memcpy(&backup[0], &length, 4);
    std::memcpy(&backup[_BACKUP_INFO::kOffCompressionLevel], &level, 4);
    std::memcpy(&backup[_BACKUP_INFO::kOffArchive], target.c_str(), target.size() + 1);
    // This points into the vector's own storage, as does the request below, so the vector must not
    // be resized while they are in use.
    auto* b = reinterpret_cast<_BACKUP_INFO*>(backup.data());
    auto source = std::make_unique<_RESTORE_INFO>();
    // A nonzero value that is no known handle gives kEngBadArchive, whereas 0, tried next, counts
    // as a missing parameter and gives kEngBadParam.
    source->set_u64(_RESTORE_INFO::kOffArchive, 0x77777777);
    _REARRANGE_ARCHIVE_INFO rq{source.get(), b, 0};
    EXPECT_EQ(Man()->Vbf_ArcRearrange(&rq), api::kEngBadArchive);
    source->set_u64(_RESTORE_INFO::kOffArchive, 0);
    EXPECT_EQ(Man()->Vbf_ArcRearrange(&rq), api::kEngBadParam);
    uint64_t handle = 0;
    ASSERT_NE(Listed(Here("ntfs.vbf"), &handle), nullptr);
    source->set_u64(_RESTORE_INFO::kOffArchive, handle);
    _REARRANGE_ARCHIVE_INFO noBackup{source.get(), nullptr, 0};
    EXPECT_EQ(Man()->Vbf_ArcRearrange(&noBackup), api::kEngBadParam);
    _REARRANGE_ARCHIVE_INFO noSource{nullptr, b, 0};
    EXPECT_EQ(Man()->Vbf_ArcRearrange(&noSource), api::kEngBadParam);
    EXPECT_EQ(Man()->Vbf_ArcRearrange(nullptr), api::kEngBadParam);
    // A name that runs past the record.
    std::vector<uint8_t> open(backup.begin(), backup.end() - 1);
    // One byte is dropped and the new last byte is made nonzero, so the record no longer ends in a
    // terminator; its length field is then set to the new size so that the length check passes.
    open.back() = 'x';
    const uint32_t openLength = uint32_t(open.size());
    std::memcpy(&open[0], &openLength, 4);
    _REARRANGE_ARCHIVE_INFO unended{source.get(), reinterpret_cast<_BACKUP_INFO*>(open.data()), 0};
    EXPECT_EQ(Man()->Vbf_ArcRearrange(&unended), api::kEngBadParam);
    EXPECT_EQ(Files(), before);

    SetBreak();
    EXPECT_EQ(Man()->Vbf_ArcRearrange(&rq), kBioErrAborted);
    BrkClear();
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_FALSE(std::filesystem::exists(Here("re.vfm")));
    // Without the break it runs.
    EXPECT_EQ(Man()->Vbf_ArcRearrange(&rq), 0u);
    EXPECT_TRUE(std::filesystem::exists(target));
}

// Act 546 writes the marker file on the NTFS volume (ntfscat reads the
// identifier back); in virtual mode an existing marker fills the record's
// identifier and nothing is written.
TEST_F(ArcActs, SnapshotStorageMarker) {
    ORV_REQUIRE_TOOL("ntfscat");
    CPartition* ntfs = Partition(0, 3);
    ASSERT_NE(ntfs, nullptr);
    const std::string id = "{0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0}";
    // 32 hexadecimal digits, 4 hyphens and 2 braces make 38 characters; with the terminator the
    // field takes 39 bytes, the number cleared further down.
    ASSERT_EQ(id.size(), 38u);
    const std::string folder = "/Snapshots/Store";
    // The folder name of 16 characters and its terminator follow the fixed part, so the record is
    // kOffDirName + 17 bytes long.
    std::vector<uint8_t> rec(_SNAPSHOT_STORAGE_INFO::kOffDirName + folder.size() + 1, 0);
    const uint32_t length = uint32_t(rec.size());
    std::memcpy(&rec[0], &length, 4);
    const uint64_t handle = ntfs->GetHandle();
    std::memcpy(&rec[_SNAPSHOT_STORAGE_INFO::kOffPartitionHandle], &handle, 8);
    std::memcpy(&rec[_SNAPSHOT_STORAGE_INFO::kOffGuid], id.data(), id.size());
    std::memcpy(&rec[_SNAPSHOT_STORAGE_INFO::kOffDirName], folder.c_str(), folder.size() + 1);
    ASSERT_EQ(Man()->Vbf_RegisterDBHStorage(rec.data(), rec.size(), nullptr), 0u);
    // The engine is stopped before other programs read the volume image. As m_started is now
    // false, TearDown would skip the switches, so they are put back by hand here.
    stubDone();
    m_started = false;
    CBaseObj::m_writeEnable = 0;
    --CBaseObj::m_lockEnable;
    std::string out;
    // Hashes of the two outputs are compared; printf adds no newline, so the marker must hold
    // exactly the 38 characters. The marker's file name is a fixed identifier of its own,
    // different from the one stored in it.
    EXPECT_EQ(orvarctest::ShaOfOutput("ntfscat " + Quote(Slice("disk0s3", "n.img")) + " " +
                                      Quote(folder + "/{64DA3D05-17A6-474b-8E36-2570A2FA7B7B}")),
              orvarctest::ShaOfOutput("printf %s " + Quote(id)));
    EXPECT_TRUE(CheckerClean("disk0s3", &out)) << out;

    // Started again, planning only: the identifier comes back from the file.
    const std::string data = m_mac + "/run/orv_arc";
    _STUB_INIT_PARAMS params{};
    std::memcpy(params.dataDirectory, data.c_str(), data.size());
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP | kStubInitNoRestartWork, &params), 0u);
    m_started = true;
    // Only the lock count is raised again; the write switch stays at 0 from above, and that makes
    // the following call a planning one.
    ++CBaseObj::m_lockEnable;
    const std::string image = Sha256Of(m_disk0);
    ntfs = Partition(0, 3);
    ASSERT_NE(ntfs, nullptr);
    // The handle belongs to the partition object of the restarted engine, so the one stored in the
    // record before the restart is replaced.
    const uint64_t again = ntfs->GetHandle();
    std::memcpy(&rec[_SNAPSHOT_STORAGE_INFO::kOffPartitionHandle], &again, 8);
    // Wiped so that the identifier found after the call can only have been read from the marker on
    // the volume.
    std::memset(&rec[_SNAPSHOT_STORAGE_INFO::kOffGuid], 0, 39);
    EXPECT_EQ(Man()->Vbf_RegisterDBHStorage(rec.data(), rec.size(), nullptr), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&rec[_SNAPSHOT_STORAGE_INFO::kOffGuid])),
              id);
    EXPECT_EQ(Sha256Of(m_disk0), image);

    // Short records and a folder that climbs out are refused.
    EXPECT_EQ(Man()->Vbf_RegisterDBHStorage(rec.data(), 200, nullptr), api::kEngParamTooSmall);
    EXPECT_EQ(Man()->Vbf_RegisterDBHStorage(nullptr, 300, nullptr), api::kEngBadParam);
    // The copy keeps the valid handle and identifier, so only the folder can be the cause of the
    // refusal. In "/a/../../b" the first ".." returns to the root and the second would go above
    // it.
    std::vector<uint8_t> climb(rec);
    const std::string up = "/a/../../b";
    climb.resize(_SNAPSHOT_STORAGE_INFO::kOffDirName + up.size() + 1);
    std::memcpy(&climb[_SNAPSHOT_STORAGE_INFO::kOffDirName], up.c_str(), up.size() + 1);
    const uint32_t climbLength = uint32_t(climb.size());
    std::memcpy(&climb[0], &climbLength, 4);
    EXPECT_EQ(Man()->Vbf_RegisterDBHStorage(climb.data(), climb.size(), nullptr),
              api::kEngBadParam);
}

}  // namespace
