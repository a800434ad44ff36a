// Reading stored jobs back: the virtual drives a job needs (only those
// whose image is still there), a stored operation whose size lies, the
// archive password of a backup, and the drive list of an operation's
// objects.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "entry/job/job_supp_get.h"
#include "entry/job/tests/retr_kit.h"

namespace {

using retr_test::RetrTest;
using svc_test::Guid;

constexpr size_t kDriveRecord = 2432;
constexpr size_t kDriveFile =
    _VIRTUAL_DRIVE_INFO::kOffDriveLocation + _VIRTUAL_DRIVE_LOCATOR::kOffFile;

// A stored drive record of an image file in format `format`.
std::string DriveRecord(const std::string& image, uint32_t format, const std::string& key) {
    _VIRTUAL_DRIVE_INFO drive{};
    drive.set_u32(_VIRTUAL_DRIVE_INFO::kOffActionType, 1);
    drive.set_u32(_VIRTUAL_DRIVE_INFO::kOffOpenMode, format);
    drive.set_u32(_VIRTUAL_DRIVE_INFO::kOffDriveLocation, 1);
    auto* file = reinterpret_cast<_STUB_FILE_INFO*>(drive.raw + kDriveFile);
    std::snprintf(file->path, sizeof file->path, "%s", image.c_str());
    uint8_t* rec = nullptr;
    EXPECT_EQ(
        Stub_JobSupp_JdbOp_VirtualDriveInfo_FillJobFromInfo(nullptr, &drive, &rec, key.c_str()),
        0u);
    std::string out(reinterpret_cast<const char*>(rec), kDriveRecord);
    Stub_JobSupp_JdbOp_FreeJob(rec);
    return out;
}

std::string ImageOf(const _VIRTUAL_DRIVE_INFO& drive) {
    return reinterpret_cast<const _STUB_FILE_INFO*>(drive.raw + kDriveFile)->path;
}

TEST_F(RetrTest, JobBringsOnlyTheDrivesWhoseImageIsThere) {
    const std::string job = Guid(1);
    const std::string here = m_folder->dir.path() + "/here.vhd";
    const std::string gone = m_folder->dir.path() + "/gone.vhd";
    ASSERT_TRUE(plat::testing::WriteFile(here, "image"));
    std::string other = DriveRecord(here, 3, job);
    other[5] = 2;  // a kind this engine does not read
    const std::string stored = DriveRecord(gone, 1, job) + DriveRecord(here, 4, job) + other;
    _MANAGE_VIRTUAL_DRIVES_ARCHIVE_INFO op{};
    ASSERT_EQ(AddActJob(job, 858, op.raw, 0, stored), 0u);

    PtrsList<_VIRTUAL_DRIVE_INFO> drives;
    ASSERT_EQ(Stub_JobSupp::Stub_JobSupp_GetJob(
                  nullptr, job.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                  nullptr, nullptr, nullptr, nullptr, static_cast<PtrsList<std::string>*>(nullptr),
                  &drives, nullptr, nullptr),
              0u);
    ASSERT_EQ(drives.GetCount(), 1u);
    EXPECT_EQ(ImageOf(*drives.Get(0)), here);
    EXPECT_EQ(svc_test::V(drives.Get(0)->u32(_VIRTUAL_DRIVE_INFO::kOffOpenMode)), 4u);

    // Encoded again, the buffer holds the one drive left.
    PtrsList<_VIRTUAL_DRIVE_INFO> again;
    void* out = nullptr;
    uint64_t outLength = 0;
    ASSERT_EQ(Stub_JobSupp::Stub_JobSupp_GetVdInfosListFromJob(
                  nullptr, job.c_str(), &again, stored.data(), stored.size(), &out, &outLength),
              0u);
    ASSERT_EQ(outLength, kDriveRecord);
    PtrsList<_VIRTUAL_DRIVE_INFO> decoded;
    ASSERT_EQ(Stub_JobSupp::Stub_JobSupp_GetVdInfosListFromJob(nullptr, job.c_str(), &decoded, out,
                                                               outLength, nullptr, nullptr),
              0u);
    ASSERT_EQ(decoded.GetCount(), 1u);
    EXPECT_EQ(ImageOf(*decoded.Get(0)), here);
    delete[] static_cast<uint8_t*>(out);

    EXPECT_EQ(Stub_JobSupp::Stub_JobSupp_GetVdInfosListFromJob(
                  nullptr, job.c_str(), nullptr, stored.data(), stored.size(), nullptr, nullptr),
              api::kEngBadParam);
}

TEST_F(RetrTest, StoredOperationWhoseSizeIsNotItsOwnIsRefused) {
    const std::string job = Guid(1);
    ASSERT_EQ(AddJob(job, ""), 0u);
    for (const char* change : {"job_oper_buf || x'00'", "substr(job_oper_buf, 1, 100)"}) {
        SCOPED_TRACE(change);
        ASSERT_EQ(Sql(Jobs(), std::string("UPDATE jobs_data SET job_oper_buf = ") + change +
                                  " WHERE job_guid = '" + job + "'"),
                  "");
        void* decoded = nullptr;
        uint32_t length = 0;
        EXPECT_EQ(Stub_JobSupp::Stub_JobSupp_GetJob(
                      nullptr, job.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                      nullptr, &decoded, &length, nullptr,
                      static_cast<PtrsList<std::string>*>(nullptr), nullptr, nullptr, nullptr),
                  kJdbErrDataVersion);
        EXPECT_EQ(decoded, nullptr);
        // Put back as stored.
        ASSERT_EQ(Sql(Jobs(), "DELETE FROM jobs_data"), "");
        ASSERT_EQ(AddJob(job, ""), 0u);
    }
}

TEST_F(RetrTest, ArchivePasswordOfABackupComesOnlyWhenWished) {
    const std::string job = Guid(1);
    _BACKUP_TO_VIRTUAL_DRIVES_INFO backup{};
    auto* target = reinterpret_cast<_STUB_FILE_INFO*>(backup.raw + 15);
    std::snprintf(target->path, sizeof target->path, "%s", m_folder->dir.path().c_str());
    backup.set_u32(_BACKUP_TO_VIRTUAL_DRIVES_INFO::kOffItemsNumber, 1);
    uint8_t* drive = backup.raw + _BACKUP_TO_VIRTUAL_DRIVES_INFO::kOffDriveInfo;
    std::snprintf(reinterpret_cast<char*>(drive + _VIRTUAL_DRIVE_BASIC_INFO::kOffPassword), 257,
                  "s3cret");
    struct Case {
        uint32_t container;
        bool wish;
        const char* password;
    };
    const Case cases[] = {{7, true, "s3cret"}, {7, false, ""}, {1, true, ""}};
    unsigned n = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.container) + (c.wish ? " wished" : " not wished"));
        const std::string guid = Guid(n++);
        std::memcpy(drive + _VIRTUAL_DRIVE_BASIC_INFO::kOffVendor, &c.container, 4);
        ASSERT_EQ(AddActJob(guid, 833, backup.raw, 0), 0u);
        uint32_t act = 0;
        void* stored = nullptr;
        uint64_t storedLength = 0;
        ASSERT_EQ(Stub_JobSupp::Stub_JobSupp_GetJob(
                      nullptr, guid.c_str(), nullptr, nullptr, nullptr, nullptr, &act, &stored,
                      &storedLength, nullptr, nullptr, nullptr,
                      static_cast<PtrsList<std::string>*>(nullptr), nullptr, nullptr, nullptr),
                  0u);
        char password[257] = {};
        void* decoded = nullptr;
        uint32_t length = 0;
        _STUB_FILE_INFO* where = nullptr;
        ASSERT_EQ(Stub_JobSupp::Stub_JobSupp_GetJobOperInfo(
                      nullptr, guid.c_str(), "", act, stored, &decoded, &length, nullptr, c.wish,
                      false, password, false, &where, nullptr),
                  0u);
        EXPECT_STREQ(password, c.password);
        EXPECT_EQ(length, 5625u);
        ASSERT_NE(where, nullptr);
        EXPECT_EQ(std::string(where->path).rfind(m_folder->dir.path(), 0), 0u) << where->path;
        delete where;
        std::free(decoded);
        delete[] static_cast<uint8_t*>(stored);
    }
}

TEST_F(RetrTest, DrivesOfAnOperationNeedTheComputerModel) {
    PtrsList<_VIRTUAL_DRIVE_INFO> list;
    _BACKUP_TO_VIRTUAL_DRIVES_INFO backup{};
    EXPECT_EQ(
        Stub_JobSupp::Stub_JobSupp_GetVdInfosListFromOperInfo(nullptr, 833, backup.raw, nullptr),
        api::kEngBadParam);
    // An act on no disk objects has no drives to connect.
    EXPECT_EQ(
        Stub_JobSupp::Stub_JobSupp_GetVdInfosListFromOperInfo(nullptr, 858, backup.raw, &list), 0u);
    EXPECT_EQ(
        Stub_JobSupp::Stub_JobSupp_GetVdInfosListFromOperInfo(nullptr, 833, backup.raw, &list),
        api::kEngBadComputer);
    EXPECT_TRUE(list.IsEmpty());
}

}  // namespace
