// Jobs of any act stored through the service, with their added buffers,
// for the tests of reading jobs back and deleting them.
#pragma once

#include <string>

#include "entry/job/tests/svc_kit.h"

namespace retr_test {

using svc_test::_JOB_DATA_CONTROL_INFO;

class RetrTest : public svc_test::ServiceTest {
protected:
    // Stores `record` as a job of `act` with the control flags given and,
    // when not empty, the virtual-drive buffer.
    uint32_t AddActJob(const std::string& guid, uint32_t act, const void* record, uint16_t flags,
                       const std::string& drives = {}) {
        _JOB_DATA_CONTROL_INFO ctrl{};
        Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_InitJobDataControl(&ctrl);
        ctrl.flags = flags;
        uint8_t* stored = nullptr;
        uint32_t r = Stub_JobSupp_JdbOp_FillJobFromInfo(nullptr, act, record, &stored, guid.c_str(),
                                                        nullptr);
        if (r != 0) {
            return r;
        }
        const uint64_t length = Stub_JobSupp_JdbOp_JobSize(stored, kJobRecHeaderSize);
        const uint64_t drivesLength = drives.size();
        const uint32_t type = 1;
        r = JDB_CreateUpdateJob(
            true, guid.c_str(), &ctrl, sizeof ctrl, nullptr, &type, &act, stored, &length, nullptr,
            nullptr, drives.empty() ? nullptr : drives.data(),
            drives.empty() ? nullptr : &drivesLength, nullptr, nullptr, nullptr, nullptr);
        Stub_JobSupp_JdbOp_FreeJob(stored);
        return r;
    }
    std::string Count(const std::string& table, const std::string& where) {
        return Sql(table == "jobs_history" ? History() : Jobs(),
                   "SELECT count(*) FROM " + table + " WHERE " + where);
    }
};

}  // namespace retr_test
