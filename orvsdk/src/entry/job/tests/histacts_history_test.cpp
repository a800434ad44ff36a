// The history acts over the engine and archive index files written in a
// temporary folder: archives recorded as entries (one, or a whole chain),
// entries listed, deleted (never all of them by a zeroed query) and
// verified.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/job/job_acts_kit.h"
#include "entry/job/job_db_history.h"
#include "entry/job/job_supp.h"
#include "entry/job/job_supp_jdb.h"
#include "entry/job/tests/acts_fixture.h"
#include "orv/job_acts.h"
#include "stub1/vdarc/vdarccore_list.h"
#include "stub1/vdarc/vdarccore_records.h"

namespace {

using job_acts_test::JobEngineTest;
using namespace VD_Arc;

std::string Text(const _GUID& guid) {
    char text[Stub_JobSupp::kJobGuidTextSize];
    Stub_JobSupp::Stub_JobSupp_JobGuid2Str(&guid, text, false);
    return text;
}

_STUB_FILE_INFO FileAt(const std::string& path) {
    _STUB_FILE_INFO f{};
    std::snprintf(f.path, sizeof f.path, "%s", path.c_str());
    return f;
}

// A chain member: its chain number and its parent's.
struct Member {
    uint32_t index;
    uint32_t parent;
};

class HistEntries : public JobEngineTest {
protected:
    void TearDown() override {
        VD_Arc_VDArcList_Clear(false, nullptr);
        for (VDArc* a : m_arcs) {
            VD_Arc_FreeVDArc(a);
        }
        JobEngineTest::TearDown();
    }

    std::string Folder() const { return (m_root.empty() ? m_work.path() : m_root) + "/Base"; }
    std::string BasePath() const { return Folder() + "/Base.vfi"; }
    std::string IncPath(uint32_t i) const {
        return Folder() + "/Inc" + std::to_string(i) + "/Inc" + std::to_string(i) + ".vfi";
    }
    static uint64_t ArcGuid(uint32_t index) { return 0xA000 + index; }

    // The base's index file with every member's reference, and an index
    // file of each increment in a folder of its own.
    void MakeChain(const std::vector<Member>& members) {
        ASSERT_EQ(plat::testing::RunShell("mkdir -p " + plat::testing::Quote(Folder())), 0);
        for (const Member& m : members) {
            VDArc* a = VD_Arc_AllocVDArc(sizeof(VDArc));
            a->version = kVDArcVersion;
            a->vdKind = 4;
            a->chainNumber = m.index;
            const std::string path = m.index == 0 ? BasePath() : IncPath(m.index);
            a->self.guid = ArcGuid(m.index);
            std::snprintf(a->self.indexPath, sizeof a->self.indexPath, "%s", path.c_str());
            std::snprintf(a->name, sizeof a->name, "Arc%u", m.index);
            if (m.index == 0) {
                a->base = a->self;
                a->parentChainNumber = 0xFFFFFFFF;
            } else {
                a->flags = kVDArcIncrement;
                a->parentChainNumber = m.parent;
                a->parent = m_arcs[m.parent]->self;
                a->base = m_arcs[0]->self;
            }
            m_arcs.push_back(a);
        }
        const _STUB_FILE_INFO base = FileAt(BasePath());
        ASSERT_EQ(VD_Arc_WriteVDArc(nullptr, m_arcs[0], &base, nullptr), 0u);
        for (size_t i = 0; i < members.size(); ++i) {
            VDArcRef ref;
            VD_Arc_MakeVDArcRef(m_arcs[i], false, &ref);
            ASSERT_EQ(VD_Arc_WriteVDArcRef(nullptr, &ref, &base, nullptr), 0u);
            if (i != 0) {
                const std::string p = IncPath(members[i].index);
                ASSERT_EQ(plat::testing::RunShell("mkdir -p " +
                                                  plat::testing::Quote(p.substr(0, p.rfind('/')))),
                          0);
                const _STUB_FILE_INFO f = FileAt(p);
                ASSERT_EQ(VD_Arc_WriteVDArc(nullptr, m_arcs[i], &f, nullptr), 0u);
                ASSERT_EQ(VD_Arc_WriteVDArcRef(nullptr, &ref, &f, nullptr), 0u);
            }
        }
        VD_Arc_VDArcList_Clear(false, nullptr);
    }

    // Acts 909 (one archive) and 910 (its chain) on the base.
    uint32_t Import(int code, _STUB_JOB_HISTORY_ITEM* record, const std::string& path) {
        std::memset(record, 0, sizeof *record);
        record->archive.location = FileAt(path);
        return Act(uint32_t(code), record);
    }

    std::string History(const std::string& sql) { return Sql("jdb_history.db", sql); }
    std::string Entries() { return History("SELECT count(*) FROM jobs_history"); }

    std::vector<VDArc*> m_arcs;
    // Where the chain is written; the working folder when empty.
    std::string m_root;
};

TEST_F(HistEntries, OneLocalArchiveBecomesOneEntryWithoutAShare) {
    MakeChain({{0, 0}});
    _STUB_JOB_HISTORY_ITEM rec;
    ASSERT_EQ(Import(909, &rec, BasePath()), 0u);
    const std::string guid = Text(rec.historyGuid);
    ASSERT_EQ(guid.size(), 36u);
    EXPECT_EQ(History("SELECT job_history_guid, job_arc_guid, job_arc_index FROM jobs_history"),
              guid + "|" + std::to_string(ArcGuid(0)) + "|0");
    EXPECT_NE(Sql("jdb.db", "SELECT count(*) FROM jobs_unc"), "1") << "no share for a local path";
    const std::string log = Log("jobs.log");
    EXPECT_NE(log.find("Import chain: No"), std::string::npos) << log;
    EXPECT_NE(log.find("Job history guid    : '" + guid + "'"), std::string::npos) << log;
    EXPECT_EQ(log.find("Use job unc guid"), std::string::npos) << log;
}

// Base 0; 1 and 3 on the base; 2 on 1. The walks: the base alone, 1 then
// 2, and 3: every member gets one entry.
TEST_F(HistEntries, AWholeChainBecomesOneEntryPerMember) {
    MakeChain({{0, 0}, {1, 0}, {2, 1}, {3, 0}});
    _STUB_JOB_HISTORY_ITEM rec;
    ASSERT_EQ(Import(910, &rec, BasePath()), 0u);
    EXPECT_EQ(Entries(), "4");
    EXPECT_EQ(History("SELECT group_concat(job_arc_index) FROM "
                      "(SELECT job_arc_index FROM jobs_history ORDER BY job_arc_index)"),
              "0,1,2,3");
    // The record names the first entry made: the base's.
    EXPECT_EQ(History("SELECT job_arc_index FROM jobs_history WHERE job_history_guid = '" +
                      Text(rec.historyGuid) + "'"),
              "0");
    EXPECT_NE(Log("jobs.log").find("Import chain: Yes"), std::string::npos);
}

TEST_F(HistEntries, AnArchiveThatIsNotThereMakesNoEntry) {
    _STUB_JOB_HISTORY_ITEM rec;
    for (int code : {909, 910}) {
        SCOPED_TRACE(code);
        EXPECT_NE(Import(code, &rec, m_work / "none/none.vfi"), 0u);
        EXPECT_EQ(Text(rec.historyGuid), "");
    }
    EXPECT_NE(Entries(), "1");
    EXPECT_NE(Log("jobs.log").find("!!!Error: Import archive path '"), std::string::npos);
    std::vector<uint8_t> shortRecord(sizeof(_STUB_JOB_HISTORY_ITEM) - 1);
    EXPECT_EQ(Act(909, shortRecord.data(), shortRecord.size()), api::kEngParamTooSmall);
}

// "//tmp/<folder>" is a network path to the engine and the root's /tmp to
// the platform: the archive's share gets a record, which the next import
// of that share finds by its path.
TEST_F(HistEntries, ANetworkArchiveGetsOneShareRecord) {
    plat::testing::TempDir shareDir("/tmp");
    ASSERT_EQ(shareDir.path().find('/', 5), std::string::npos) << shareDir.path();
    m_root = "/" + shareDir.path();
    MakeChain({{0, 0}, {1, 0}});
    _STUB_JOB_HISTORY_ITEM rec;
    ASSERT_EQ(Import(909, &rec, BasePath()), 0u);
    _GUID share{};
    std::memcpy(&share, rec.archive.jobGuid2, sizeof share);
    const std::string guid = Text(share);
    ASSERT_EQ(guid.size(), 36u);
    EXPECT_EQ(Sql("jdb.db", "SELECT job_unc_guid, count(*) FROM jobs_unc"), guid + "|1");
    _STUB_JOB_UNC_ITEM stored{};
    ASSERT_EQ(JobSuppDirect::GetJobUnc(m_man, guid.c_str(), nullptr, &stored, false, nullptr), 0u);
    EXPECT_EQ(std::string(stored.path), m_root) << "the share part of the archive's path";
    EXPECT_EQ(History("SELECT job_unc_guid FROM jobs_history"), guid);
    EXPECT_NE(Log("jobs.log").find("Use job unc guid: '" + guid + "'"), std::string::npos);

    _STUB_JOB_HISTORY_ITEM next;
    ASSERT_EQ(Import(909, &next, IncPath(1)), 0u);
    EXPECT_EQ(std::memcmp(next.archive.jobGuid2, &share, sizeof share), 0);
    EXPECT_EQ(Sql("jdb.db", "SELECT count(*) FROM jobs_unc"), "1");
}

TEST_F(HistEntries, ListAndDelete) {
    MakeChain({{0, 0}, {1, 0}, {2, 0}});
    _STUB_JOB_HISTORY_ITEM rec;
    ASSERT_EQ(Import(910, &rec, BasePath()), 0u);
    ASSERT_EQ(Entries(), "3");
    auto guidOf = [&](uint32_t index) {
        return History("SELECT job_history_guid FROM jobs_history WHERE job_arc_index = " +
                       std::to_string(index));
    };

    _STUB_JOB_QUERY_HISTORY_INFO list{};
    ASSERT_EQ(Act(906, &list), 0u);
    ASSERT_EQ(+list.count, 3u);
    std::set<std::string> listed;
    for (uint32_t i = 0; i < 3; ++i) {
        listed.insert(Text(list.items[i].historyGuid));
        EXPECT_NE(list.items[i].flags & kJobHistoryItemHasArchive, 0);
    }
    EXPECT_EQ(listed, (std::set<std::string>{guidOf(0), guidOf(1), guidOf(2)}));
    // A second list releases the first.
    ASSERT_EQ(Act(906, &list), 0u);
    EXPECT_EQ(+list.count, 3u);
    EXPECT_EQ(CStubMan::FreeStubActMemory(906, &list), 0u);
    EXPECT_EQ(+list.items, nullptr);

    // Archive-list items made by entries 1 and 2.
    for (uint32_t index : {1u, 2u}) {
        _VIRTUAL_DRIVES_ARCHIVE_SELECTOR s{};
        s.location = FileAt(IncPath(index));
        _GUID g{};
        ASSERT_TRUE(Stub_JobSupp::Stub_JobSupp_Str2JobGuid(guidOf(index).c_str(), &g));
        std::memcpy(s.jobGuid1, &g, 16);
        ASSERT_NE(VD_Arc_VDArcList_AddUpdateItem(m_man, false, nullptr, &s, 0), nullptr);
    }
    auto listItem = [&](uint32_t index) {
        _GUID g{};
        Stub_JobSupp::Stub_JobSupp_Str2JobGuid(guidOf(index).c_str(), &g);
        return VD_Arc_VDArcList_GetItemBy_JobHistoryGuid(reinterpret_cast<const uint8_t*>(&g));
    };
    const std::string second = guidOf(2);

    // A zeroed query names nothing and deletes nothing.
    _STUB_JOB_QUERY_HISTORY_INFO none{};
    EXPECT_EQ(Act(907, &none), api::kEngBadParam);
    EXPECT_EQ(Entries(), "3");

    // Another filter deletes its entries but leaves the archive list alone.
    _STUB_JOB_QUERY_HISTORY_INFO byArchive{};
    byArchive.archiveGuid = ArcGuid(2);
    ASSERT_EQ(Act(907, &byArchive), 0u);
    EXPECT_EQ(+byArchive.count, 1u);
    EXPECT_EQ(Entries(), "2");
    _GUID secondGuid{};
    Stub_JobSupp::Stub_JobSupp_Str2JobGuid(second.c_str(), &secondGuid);
    EXPECT_NE(
        VD_Arc_VDArcList_GetItemBy_JobHistoryGuid(reinterpret_cast<const uint8_t*>(&secondGuid)),
        nullptr);

    // One GUID: its entry and its list items go.
    ASSERT_NE(listItem(1), nullptr);
    _STUB_JOB_QUERY_HISTORY_INFO one{};
    Stub_JobSupp::Stub_JobSupp_Str2JobGuid(guidOf(1).c_str(), &one.historyGuid);
    const _GUID first = one.historyGuid;
    ASSERT_EQ(Act(907, &one), 0u);
    EXPECT_EQ(+one.count, 1u);
    EXPECT_EQ(Entries(), "1");
    EXPECT_EQ(VD_Arc_VDArcList_GetItemBy_JobHistoryGuid(reinterpret_cast<const uint8_t*>(&first)),
              nullptr);

    _STUB_JOB_QUERY_HISTORY_INFO all{};
    all.flags = kJobHistoryQueryDeleteAll;
    ASSERT_EQ(Act(907, &all), 0u);
    EXPECT_EQ(+all.count, 1u);
    EXPECT_EQ(Entries(), "0");
    EXPECT_NE(Log("jobs.log").find("Total items deleted: 1"), std::string::npos);
}

// Verification starts from the base entries; without a list it only
// records the states. A chain whose increment's index is damaged turns the
// increment Invalid, and with the update bit History.
TEST_F(HistEntries, VerifyRecordsTheStatesOfAChain) {
    MakeChain({{0, 0}, {1, 0}});
    _STUB_JOB_HISTORY_ITEM rec;
    ASSERT_EQ(Import(910, &rec, BasePath()), 0u);
    auto stateOf = [&](uint32_t index) {
        return History("SELECT job_history_state FROM jobs_history WHERE job_arc_index = " +
                       std::to_string(index));
    };
    const std::string valid = std::to_string(JobHistory_StateToDb(kJobHistoryStateValid));
    ASSERT_EQ(stateOf(0), valid);
    ASSERT_EQ(stateOf(1), valid);

    _STUB_JOB_QUERY_HISTORY_INFO quiet{};
    quiet.flags = kJobHistoryQueryCountOnly;
    ASSERT_EQ(Act(908, &quiet), 0u);
    EXPECT_EQ(+quiet.items, nullptr) << "no list asked for";
    EXPECT_EQ(stateOf(1), valid);

    // The increment's index file is damaged (a missing one would be
    // rebuilt from the history).
    ASSERT_EQ(plat::testing::RunShell("printf garbage > " + plat::testing::Quote(IncPath(1))), 0);
    VD_Arc_VDArcList_Clear(false, nullptr);
    _STUB_JOB_QUERY_HISTORY_INFO listed{};
    ASSERT_EQ(Act(908, &listed), 0u);
    EXPECT_EQ(stateOf(0), valid);
    EXPECT_EQ(stateOf(1), std::to_string(JobHistory_StateToDb(kJobHistoryStateInvalid)));
    ASSERT_EQ(+listed.count, 1u) << "the changed entry";
    EXPECT_EQ(listed.items[0].historyState, kJobHistoryStateInvalid);
    EXPECT_NE(Log("jobs.log").find("Total items verified: 1"), std::string::npos);
    CStubMan::FreeStubActMemory(908, &listed);

    _STUB_JOB_QUERY_HISTORY_INFO update{};
    update.flags = kJobHistoryQueryCountOnly | kJobHistoryQueryUpdateState;
    ASSERT_EQ(Act(908, &update), 0u);
    EXPECT_EQ(stateOf(1), std::to_string(JobHistory_StateToDb(kJobHistoryStateHistory)));
    EXPECT_EQ(stateOf(0), valid);

    // A time limit before every start verifies nothing.
    _STUB_JOB_QUERY_HISTORY_INFO early{};
    early.flags = kJobHistoryQueryCountOnly | kJobHistoryQueryUpdateState;
    ASSERT_EQ(plat::testing::RunShell("printf garbage > " + plat::testing::Quote(BasePath())), 0);
    VD_Arc_VDArcList_Clear(false, nullptr);
    EXPECT_EQ(m_man->JOB_JobHistory_VerifyQuery(&early, sizeof early, nullptr, 1), 0u);
    EXPECT_EQ(stateOf(0), valid);
    // Without the limit the damaged base is opened, and its state says so.
    _STUB_JOB_QUERY_HISTORY_INFO again{};
    again.flags = kJobHistoryQueryCountOnly;
    EXPECT_EQ(Act(908, &again), 0u);
    EXPECT_EQ(stateOf(0), std::to_string(JobHistory_StateToDb(kJobHistoryStateInvalid)));
}

}  // namespace

namespace {

// The retention of a backup set verifies with its own log and its start
// time: the lines go into that log without a section of their own, and
// entries that started before the time are verified.
TEST_F(HistEntries, VerifyIntoACallersLogUpToATime) {
    MakeChain({{0, 0}, {1, 0}});
    _STUB_JOB_HISTORY_ITEM rec;
    ASSERT_EQ(Import(910, &rec, BasePath()), 0u);
    ASSERT_EQ(plat::testing::RunShell("printf garbage > " + plat::testing::Quote(IncPath(1))), 0);
    VD_Arc_VDArcList_Clear(false, nullptr);
    {
        job_acts::JobActLog outer("JOB_Retention");
        _STUB_JOB_QUERY_HISTORY_INFO q{};
        q.flags = kJobHistoryQueryCountOnly;
        EXPECT_EQ(m_man->JOB_JobHistory_VerifyQuery(&q, sizeof q, outer.log(),
                                                    uint64_t(::time(nullptr)) + 3600),
                  0u);
        outer.Close(0);
    }
    const std::string log = Log("jobs.log");
    const size_t section = log.find("JOB_Retention started");
    ASSERT_NE(section, std::string::npos) << log;
    EXPECT_NE(log.find("Opening archive '", section), std::string::npos) << log;
    EXPECT_EQ(log.find("JOB_JobHistory_VerifyQuery started", section), std::string::npos) << log;
    EXPECT_EQ(History("SELECT job_history_state FROM jobs_history WHERE job_arc_index = 1"),
              std::to_string(JobHistory_StateToDb(kJobHistoryStateInvalid)));
}

}  // namespace
