// Reading stored jobs back: the job with only what is asked for, its
// share, the folders its archives live in, and the running test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "entry/job/job_process.h"
#include "entry/job/job_supp_get.h"
#include "entry/job/job_supp_jdb.h"
#include "entry/job/tests/svc_kit.h"
#include "stub1/vdarc/vdarccore_list.h"

namespace {

using svc_test::_JOB_DATA_CONTROL_INFO;
using svc_test::Guid;
using svc_test::ServiceTest;
using svc_test::V;

// The records have no gaps between them, so a stored list of n folders is n times this length and
// the tests can build one by joining strings.
constexpr size_t kDirRecord = 2187;

// A stored directory record of a folder.
std::string DirRecord(const std::string& path, const std::string& key) {
    // Starts as all zeros, so the bytes that are not set below have a known value when whole
    // records are compared.
    std::string rec(kDirRecord, '\0');
    const uint32_t size = kDirRecord;
    std::memcpy(&rec[0], &size, sizeof size);
    const uint16_t kind = 1;
    std::memcpy(&rec[5], &kind, sizeof kind);
    _STUB_FILE_INFO loc{};
    std::snprintf(loc.path, sizeof loc.path, "%s", path.c_str());
    _STUB_FILE_INFO job{};
    // The location goes through the same conversion that stored jobs use, with the job's GUID as
    // the key in these tests. EXPECT is used because an ASSERT can't return from a function that
    // gives back a value.
    EXPECT_EQ(Stub_JobSupp_JdbOp_StubFileInfo_CopyJobFromInfo(nullptr, &loc, &job, key.c_str()),
              0u);
    std::memcpy(&rec[72], &job, sizeof job);
    return rec;
}

// Copies the paths out, so that a list of pointers can be compared by content and in order.
std::vector<std::string> Paths(const PtrsList<_STUB_FILE_INFO>& list) {
    std::vector<std::string> out;
    for (const _STUB_FILE_INFO* f : list) {
        out.emplace_back(f->path);
    }
    return out;
}

// With no outs the result code alone answers whether the job exists: 0, or kJdbErrNotFound.
TEST_F(ServiceTest, GetJobWithOnlyItsGuidAsksForExistence) {
    const std::string job = Guid(1);
    ASSERT_EQ(AddJob(job, ""), 0u);
    EXPECT_EQ(Stub_JobSupp::Stub_JobSupp_GetJob(
                  nullptr, job.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                  nullptr, nullptr, nullptr, nullptr, static_cast<PtrsList<std::string>*>(nullptr),
                  nullptr, nullptr, nullptr),
              0u);
    EXPECT_EQ(Stub_JobSupp::Stub_JobSupp_GetJob(
                  nullptr, Guid(2).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                  nullptr, nullptr, nullptr, nullptr, static_cast<PtrsList<std::string>*>(nullptr),
                  nullptr, nullptr, nullptr),
              kJdbErrNotFound);
    // Asked for, the outs come back; the decoded record is the act's.
    _JOB_DATA_CONTROL_INFO* ctrl = nullptr;
    uint32_t act = 0;
    void* decoded = nullptr;
    uint32_t decodedLength = 0;
    ASSERT_EQ(Stub_JobSupp::Stub_JobSupp_GetJob(
                  nullptr, job.c_str(), nullptr, &ctrl, nullptr, nullptr, &act, nullptr, nullptr,
                  &decoded, &decodedLength, nullptr, static_cast<PtrsList<std::string>*>(nullptr),
                  nullptr, nullptr, nullptr),
              0u);
    ASSERT_NE(ctrl, nullptr);
    EXPECT_EQ(act, 858u);
    EXPECT_EQ(decodedLength, 2664u);
    ASSERT_NE(decoded, nullptr);
    const auto* sel = static_cast<const _VIRTUAL_DRIVES_ARCHIVE_SELECTOR*>(decoded);
    EXPECT_EQ(std::string(sel->location.path), "/backups/" + job.substr(0, 8));
    // The caller owns both outs, but they come from different allocators: the control record goes
    // back with delete[], the decoded one with std::free. Swapping them would be undefined
    // behaviour.
    delete[] ctrl;
    std::free(decoded);
}

// Reads one share in two ways: directly by its own GUID, and through the archive list's history by
// the GUID of a job that uses it.
TEST_F(ServiceTest, ShareRecordComesBackDecodedWithItsName) {
    const std::string share = Guid(3);
    ASSERT_EQ(AddShare(share, "//srv/data"), 0u);
    _STUB_JOB_UNC_ITEM item{};
    Stub_JobSupp_Jdb::_JOB_UNC_CONTROL_INFO ctrl{};
    ASSERT_EQ(
        Stub_JobSupp::Stub_JobSupp_GetJobUnc(nullptr, share.c_str(), &ctrl, &item, false, nullptr),
        0u);
    EXPECT_STREQ(item.path, "//srv/data");
    EXPECT_STREQ(item.name, ("share " + share.substr(0, 8)).c_str());
    EXPECT_STREQ(item.credentials.smb.smbPassword, ("pw-" + share.substr(0, 8)).c_str());
    char text[64] = {};
    Stub_JobSupp::Stub_JobSupp_JobGuid2Str(&item.guid, text, false);
    EXPECT_EQ(std::string(text), share);
    _STUB_JOB_UNC_ITEM none{};
    EXPECT_EQ(Stub_JobSupp::Stub_JobSupp_GetJobUnc(nullptr, Guid(4).c_str(), nullptr, &none, false,
                                                   nullptr),
              kJdbErrNotFound);
    // A share that isn't found leaves the caller's zeroed record without a path.
    EXPECT_EQ(none.path[0], 0);

    // The archive list gets a job's share through the installed history.
    const std::string job = Guid(5);
    ASSERT_EQ(AddJob(job, share), 0u);
    _GUID jg{};
    Stub_JobSupp::Stub_JobSupp_Str2JobGuid(job.c_str(), &jg);
    char path[1024] = {};
    _NetCredentials creds{};
    // Takes the job's GUID, not the share's, so the history has to go from the job to its share
    // before it can return the path and credentials.
    ASSERT_EQ(VD_Arc::VD_Arc_GetJobHistory()->GetJobUnc(reinterpret_cast<const uint8_t*>(&jg), path,
                                                        sizeof path, &creds),
              0u);
    EXPECT_STREQ(path, "//srv/data");
    EXPECT_STREQ(creds.smb.smbUser, "user");
}

TEST_F(ServiceTest, DirectoryListKeepsFoldersThatHoldArchives) {
    const std::string job = Guid(1);
    const std::string full = m_folder->dir.path() + "/full";
    const std::string empty = m_folder->dir.path() + "/empty";
    const std::string missing = m_folder->dir.path() + "/missing";
    ::mkdir(full.c_str(), 0700);
    ::mkdir(empty.c_str(), 0700);
    ASSERT_TRUE(plat::testing::WriteFile(full + "/archive.vfi", "x"));
    // One folder with a file in it, one empty and one that was never made. The first comes first,
    // so the surviving record can be compared with the start of `stored`.
    const std::string stored =
        DirRecord(full, job) + DirRecord(empty, job) + DirRecord(missing, job);

    PtrsList<_STUB_FILE_INFO> dirs;
    void* out = nullptr;
    uint64_t outLength = 0;
    // Act 858 has no target folder of its own.
    ASSERT_EQ(Stub_JobSupp::Stub_JobSupp_GetJobDirsList(nullptr, job.c_str(), "", 858, nullptr,
                                                        &dirs, stored.data(), stored.size(),
                                                        nullptr, &out, &outLength, nullptr),
              0u);
    EXPECT_EQ(Paths(dirs), std::vector<std::string>{full});
    ASSERT_EQ(outLength, kDirRecord);
    // The record is passed on byte for byte, not built again from the path.
    EXPECT_EQ(std::memcmp(out, stored.data(), kDirRecord), 0);
    delete[] static_cast<uint8_t*>(out);

    // A backup's target folder: the same folder in another case adds
    // nothing, a folder inside a listed one is added.
    _BACKUP_TO_VIRTUAL_DRIVES_INFO backup{};
    auto* target = reinterpret_cast<_STUB_FILE_INFO*>(backup.raw + 15);
    std::string upper = full;
    // Turns "/full" into "/fulL". The list that comes back must hold one entry in the stored
    // spelling, not this one.
    upper.back() = 'L';
    std::snprintf(target->path, sizeof target->path, "%s", upper.c_str());
    PtrsList<_STUB_FILE_INFO> same;
    ASSERT_EQ(Stub_JobSupp::Stub_JobSupp_GetJobDirsList(nullptr, job.c_str(), "", 833, backup.raw,
                                                        &same, stored.data(), stored.size(),
                                                        nullptr, nullptr, nullptr, nullptr),
              0u);
    EXPECT_EQ(Paths(same), std::vector<std::string>{full});

    std::snprintf(target->path, sizeof target->path, "%s", full.c_str());
    // Five bytes take the closing zero along. The name lies right behind the target location, 15 +
    // 1843 = 1858, and adds the folder "sets" below the target.
    std::memcpy(backup.raw + 1858, "sets", 5);
    ::mkdir((full + "/sets").c_str(), 0700);
    PtrsList<_STUB_FILE_INFO> inside;
    ASSERT_EQ(Stub_JobSupp::Stub_JobSupp_GetJobDirsList(nullptr, job.c_str(), "", 833, backup.raw,
                                                        &inside, stored.data(), stored.size(),
                                                        nullptr, &out, &outLength, nullptr),
              0u);
    ASSERT_EQ(inside.GetCount(), 2u);
    // Only the beginning of the added path is checked, so the test leaves open whether something
    // follows the folder's name.
    EXPECT_EQ(Paths(inside)[1].rfind(full + "/sets", 0), 0u) << Paths(inside)[1];
    // The new folder gets a stored record too: 2 * 2187 = 4374 bytes.
    EXPECT_EQ(outLength, 2 * kDirRecord);
    delete[] static_cast<uint8_t*>(out);

    // The list of folders is the one out that must be given. The record outs may be null, as the
    // call for `same` shows.
    EXPECT_EQ(Stub_JobSupp::Stub_JobSupp_GetJobDirsList(nullptr, job.c_str(), "", 858, nullptr,
                                                        nullptr, stored.data(), stored.size(),
                                                        nullptr, nullptr, nullptr, nullptr),
              api::kEngBadParam);
}

// A job counts as running through the process data in its control record, so the test stores its
// own process there to have one that is certainly alive.
TEST_F(ServiceTest, AnyJobRunningNamesARunOfThisProcess) {
    _JOB_DATA_CONTROL_INFO running{};
    Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_InitJobDataControl(&running);
    Stub_JobSupp::Stub_JobSupp_FillProcessInfo(&running.process, false, false, false);
    ASSERT_EQ(AddJob(Guid(1), ""), 0u);
    char name[64] = {};
    // Job 1 is stored without process data, so it doesn't count, and the name stays empty.
    EXPECT_FALSE(Stub_JobSupp::Stub_JobSupp_IsAnyJobRunning(nullptr, name, nullptr));
    EXPECT_EQ(name[0], 0);
    ASSERT_EQ(AddJob(Guid(2), "", &running), 0u);
    EXPECT_TRUE(Stub_JobSupp::Stub_JobSupp_IsAnyJobRunning(nullptr, name, nullptr));
    EXPECT_EQ(std::string(name), Guid(2));
    // The GUID in the last argument is left out of the search. Job 2 is the only one running, so
    // nothing remains, and the name may be null.
    EXPECT_FALSE(Stub_JobSupp::Stub_JobSupp_IsAnyJobRunning(nullptr, nullptr, Guid(2).c_str()));
}

}  // namespace
