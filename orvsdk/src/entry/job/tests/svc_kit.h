// The service's tests: a data folder of their own, jobs, shares and
// history entries made through the service, and sqlite3 over the files.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/api/result_codes.h"
#include "entry/job/job_db.h"
#include "entry/job/job_db_data.h"
#include "entry/job/job_db_history.h"
#include "entry/job/job_db_service.h"
#include "entry/job/job_supp.h"
#include "entry/job/job_supp_items.h"
#include "entry/job/job_supp_jdb.h"
#include "entry/job/job_supp_records.h"
#include "entry/job/job_supp_stored.h"
#include "entry/job/tests/core_test_db.h"
#include "orv/acts.h"
#include "testing/tools.h"

namespace svc_test {

using Stub_JobSupp_Jdb::_JOB_DATA_CONTROL_INFO;
using Stub_JobSupp_Jdb::_JOB_HISTORY_CONTROL_INFO;

// A packed field's value (gtest binds its arguments by reference).
template <class T>
T V(T v) {
    // A reference cannot be bound to a packed field, which may lie at an unaligned address.
    // Passing by value makes a properly aligned copy that the gtest macros can take.
    return v;
}

// GUID texts that differ in their first group.
inline std::string Guid(unsigned n) {
    // Room for the 36 characters of a GUID and the terminating zero.
    char text[40];
    // Guid(10) begins with 0000000a. The lower-case digits matter, as tests compare these texts
    // directly with stored columns and with GUIDs turned back into text.
    std::snprintf(text, sizeof text, "%08x-1111-2222-3333-444455556666", n);
    return text;
}

// SetUp and TearDown give each test its own folder and a released service, so no rows or open
// objects pass from one test to the next.
class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("sqlite3");
        // Releases the service objects before the folder changes, so that none made for an earlier
        // folder is used for the new one.
        JDB_FreeService();
        NewFolder();
        // As the engine's start does.
        Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_InstallArchiveCalls();
    }
    // A data folder of an installation: there, without a jobs folder yet.
    void NewFolder() {
        // Assigning destroys the folder held before. A test that still needs the old one must move
        // it out of m_folder first.
        m_folder = std::make_unique<core_test::DataFolder>();
        ::mkdir(m_folder->data.c_str(), 0700);
    }
    void TearDown() override {
        // Every file the test left reads whole.
        for (const char* f : {"jdb.db", "jdb_history.db", "jdb_report.db"}) {
            const std::string path = m_folder->jobs + "/" + f;
            // Tests make only the databases they use, so a file that is not there is skipped
            // rather than counted as a failure.
            if (::access(path.c_str(), F_OK) == 0) {
                EXPECT_EQ(core_test::Sql(path, "PRAGMA integrity_check"), "ok") << f;
            }
        }
        // The service lets go of its files before the folder that holds them is removed.
        JDB_FreeService();
        m_folder.reset();
    }

    std::string Jobs() const { return m_folder->jobs + "/jdb.db"; }
    std::string History() const { return m_folder->jobs + "/jdb_history.db"; }
    std::string Reports() const { return m_folder->jobs + "/jdb_report.db"; }
    std::string Sql(const std::string& file, const std::string& sql) const {
        return core_test::Sql(file, sql);
    }

    // A share record through the share items.
    uint32_t AddShare(const std::string& guid, const char* path = "//server/share") {
        Stub_JobSupp_Jdb::_JOB_UNC_CONTROL_INFO ctrl{};
        Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_InitJobUncControl(&ctrl);
        // The first GUID group makes the name unique: Guid(10) gives "share 0000000a".
        std::snprintf(ctrl.name, sizeof ctrl.name, "share %s", guid.substr(0, 8).c_str());
        _STUB_JOB_UNC_ITEM item{};
        // The GUID goes in twice, as binary in the item and as text in the call, and both must
        // name the same share.
        Stub_JobSupp::Stub_JobSupp_Str2JobGuid(guid.c_str(), &item.guid);
        std::snprintf(item.name, sizeof item.name, "%s", ctrl.name);
        std::snprintf(item.path, sizeof item.path, "%s", path);
        item.credentials.kind = kNetCredentialsSmb;
        std::snprintf(item.credentials.smb.smbUser, sizeof item.credentials.smb.smbUser, "user");
        std::snprintf(item.credentials.smb.smbPassword, sizeof item.credentials.smb.smbPassword,
                      "pw-%s", guid.substr(0, 8).c_str());
        // Returns the service's result unchanged, so callers check for 0.
        return Stub_JobSupp::Stub_JobSupp_CreateUpdateJobUncItem(nullptr, true, guid.c_str(), &ctrl,
                                                                 &item, nullptr);
    }

    // A stored job of act 858 (an archive merge) naming a share.
    uint32_t AddJob(const std::string& guid, const std::string& share,
                    const _JOB_DATA_CONTROL_INFO* control = nullptr, uint32_t type = 1) {
        _JOB_DATA_CONTROL_INFO ctrl{};
        // A caller's control record is copied; without one the job gets the initialised defaults.
        if (control != nullptr) {
            ctrl = *control;
        } else {
            Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_InitJobDataControl(&ctrl);
        }
        _MANAGE_VIRTUAL_DRIVES_ARCHIVE_INFO op{};
        // The selector is laid over the start of the raw operation buffer, so the path written
        // through it lands in op.
        auto* sel = reinterpret_cast<_VIRTUAL_DRIVES_ARCHIVE_SELECTOR*>(op.raw);
        std::snprintf(sel->location.path, sizeof sel->location.path, "/backups/%s",
                      guid.substr(0, 8).c_str());
        uint8_t* stored = nullptr;
        // Builds the stored form of the operation in a buffer that FreeJob releases below.
        uint32_t r =
            Stub_JobSupp_JdbOp_FillJobFromInfo(nullptr, 858, &op, &stored, guid.c_str(), nullptr);
        if (r != 0) {
            return r;
        }
        // The size is worked out from the record's own header, since the fill call does not return
        // it.
        const uint64_t length = Stub_JobSupp_JdbOp_JobSize(stored, kJobRecHeaderSize);
        const uint32_t act = 858;
        // The service takes optional values by pointer, so an empty share text becomes null: a job
        // without a share.
        r = JDB_CreateUpdateJob(true, guid.c_str(), &ctrl, sizeof ctrl,
                                share.empty() ? nullptr : share.c_str(), &type, &act, stored,
                                &length, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr);
        // Freed after the write, whether that succeeded or not; the result is already in r.
        Stub_JobSupp_JdbOp_FreeJob(stored);
        return r;
    }

    // A history entry written straight through the service.
    uint32_t AddEntry(const std::string& guid, const std::string& job, uint16_t ctrlFlags,
                      uint8_t state, uint8_t arcType, uint64_t arcId = 0, const void* arc = nullptr,
                      uint64_t arcSize = 0, const void* ref = nullptr, const char* base = nullptr,
                      uint64_t start = 1700000000) {
        _JOB_HISTORY_CONTROL_INFO ctrl{};
        ctrl.version = Stub_JobSupp_Jdb::kJobHistoryCtrlVersion;
        ctrl.flags = ctrlFlags;
        // Marks the entry as never checked, which lets a test see when an update sets the time.
        ctrl.checkTime = kJdbNoTime;
        const uint32_t act = 833;
        // The buffer behind ref must have at least this many bytes.
        const uint64_t refSize = 3168;
        // A length pointer is passed only together with its buffer, so a null arc or ref leaves
        // both arguments null.
        return JDB_CreateUpdateJobHistory(
            true, guid.c_str(), &state, &ctrl, sizeof ctrl, job.empty() ? nullptr : job.c_str(),
            nullptr, start, 0, &act, nullptr, nullptr, &arcType, nullptr, base, arcId, 0, arc,
            arc != nullptr ? &arcSize : nullptr, ref, ref != nullptr ? &refSize : nullptr, nullptr,
            nullptr, kJobHistoryFilterNone);
    }

    // Held by pointer so that a test can move the folder out, keep its files and start a second
    // installation.
    std::unique_ptr<core_test::DataFolder> m_folder;
};

}  // namespace svc_test
