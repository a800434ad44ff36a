// The notification and report sends where no message leaves: missing
// settings, recipients and accounts, refused recipient kinds, stored
// report entries whose files cannot be written, and act 937's record.
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/job/job_db_service.h"
#include "entry/job/job_supp.h"
#include "entry/zuv/tests/acts_kit.h"
#include "testing/tools.h"

namespace {

using zuv_acts_test::ClientReport;
using zuv_acts_test::FolderReport;
using zuv_acts_test::MailReport;
using zuv_acts_test::Recipient;
using zuv_acts_test::ReportSettings;
using zuv_acts_test::SmtpAccount;
using zuv_acts_test::ZuvActsTest;

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

class ZuvNotifyTest : public ZuvActsTest {
protected:
    uint32_t Send(uint32_t status) {
        return m_man->ZUV_SendNotification(&m_info, status, "Nightly", nullptr);
    }
    std::vector<_STUB_NOTIFICATION_RECIPIENT> m_failed;
    _STUB_NOTIFICATION_INFO m_info{};
};

TEST_F(ZuvNotifyTest, WithoutSettingsNothingIsSent) {
    EXPECT_EQ(m_man->ZUV_SendNotification(nullptr, 1, "Nightly", nullptr), 0u);
    EXPECT_EQ(ZuvLog().find("ZUV notification result status"), std::string::npos);
}

TEST_F(ZuvNotifyTest, AStatusWithoutUsableRecipientsIsNotEnabled) {
    m_failed = {Recipient(0, ""), Recipient(7, "x@example.test")};
    m_info.status[1] = {0, uint32_t(m_failed.size()), m_failed.data()};
    for (uint32_t status : {0u, 1u}) {
        EXPECT_EQ(Send(status), api::kEngBadParam) << status;
    }
    EXPECT_EQ(Send(3), api::kEngBadParam);
    const std::string log = ZuvLog();
    EXPECT_EQ(Count(log, "!!!Warning: notification is not enabled for current result status.\n"),
              2u)
        << log;
    EXPECT_NE(log.find("ZUV notification result status: 'Green'"), std::string::npos) << log;
    EXPECT_NE(log.find("ZUV notification result status: 'Red'"), std::string::npos) << log;
    EXPECT_NE(log.find("ZUV notification result status: '?'"), std::string::npos) << log;
}

TEST_F(ZuvNotifyTest, TheMailWayNeedsItsStoredAccount) {
    m_failed = {Recipient(0, "ops@example.test")};
    m_info.status[1] = {0, 1, m_failed.data()};
    CStubMan::ZUV_AddOperToNotificationObjList("Backup", api::kEngBadParam, 1, 2, false);
    SetMailWaySmtp(false);
    EXPECT_EQ(Send(1), kJdbErrNotFound);
    ASSERT_EQ(StoreOtherAccount(kZuvAccountBo), 0u);
    EXPECT_EQ(Send(1), api::kEngBadOpCode);
    SetMailWaySmtp(true);
    EXPECT_EQ(Send(1), kJdbErrNotFound);
    EXPECT_EQ(ZuvLog().find("Sending notification for"), std::string::npos) << ZuvLog();
}

// A stored report entry and its GUID.
class ZuvReportTest : public ZuvActsTest {
protected:
    _GUID AddReport(unsigned n, uint32_t act, uint64_t start) {
        char text[64];
        std::snprintf(text, sizeof text, "%08x-0000-4000-8000-0000000000%02x", n, n);
        EXPECT_EQ(JDB_CreateUpdateJobReport(true, text, "", start, start + 60, 0, &act, "a report",
                                            nullptr, nullptr),
                  0u);
        _GUID guid{};
        EXPECT_TRUE(Stub_JobSupp::Stub_JobSupp_Str2JobGuid(text, &guid));
        return guid;
    }
    uint32_t Generate(ReportSettings& settings, const std::vector<_GUID>& guids) {
        PtrsList<_GUID> list;
        for (const _GUID& g : guids) {
            list.AddTail(new _GUID(g));
        }
        return m_man->ZUV_GenerateSendReports(settings.info(), &list, "Weekly", nullptr, nullptr, 0,
                                              false);
    }
    static std::string Name(const char* kind, uint64_t start, const _GUID& guid) {
        char text[Stub_JobSupp::kJobGuidTextSize];
        Stub_JobSupp::Stub_JobSupp_JobGuid2Str(&guid, text, false);
        const time_t t = time_t(start);
        struct tm local {};
        localtime_r(&t, &local);
        char name[160];
        std::snprintf(name, sizeof name, "report%s__%04d_%02d_%02d__%02d_%02d_%02d__{%s}", kind,
                      local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                      local.tm_min, local.tm_sec, text);
        return name;
    }
    std::string TempFolder() const { return Data() + "/storage/zuv_reports"; }
    static constexpr uint64_t kStart = 1700000000;
};

TEST_F(ZuvReportTest, NoReportsOrNoRecipientsSendNothing) {
    ReportSettings none({});
    EXPECT_EQ(Generate(none, {}), 0u);
    EXPECT_EQ(m_man->ZUV_GenerateSendReports(nullptr, nullptr, "", nullptr, nullptr, 0, false), 0u);
    EXPECT_EQ(Generate(none, {AddReport(1, 0, kStart)}), api::kEngBadParam);
    EXPECT_NE(ZuvLog().find("!!!Error: Recipients list is empty ... Failed"), std::string::npos);
    // Empty mail addresses are no recipients either.
    ReportSettings blank({MailReport("")});
    EXPECT_EQ(Generate(blank, {AddReport(2, 0, kStart)}), api::kEngBadParam);
}

TEST_F(ZuvReportTest, RefusedKindsGiveTheirFirstRefusalWithoutALinePerRecipient) {
    const _GUID guid = AddReport(1, 0, kStart);
    struct Case {
        std::vector<_STUB_REPORTING_RECIPIENT> recipients;
        uint32_t result;
    } cases[] = {
        // Folders are never written to; mail and the report client lack
        // their accounts. Mail comes first, then folders, then the client.
        {{FolderReport("/tmp/r/")}, api::kEngBadOpCode},
        {{FolderReport("/tmp/r/"), MailReport("a@example.test")}, kJdbErrNotFound},
        {{ClientReport(), FolderReport("/tmp/r/")}, api::kEngBadOpCode},
        {{ClientReport()}, kJdbErrNotFound},
    };
    for (const Case& c : cases) {
        ReportSettings settings(c.recipients);
        EXPECT_EQ(Generate(settings, {guid}), c.result) << c.recipients.size();
    }
    const std::string log = ZuvLog();
    EXPECT_EQ(log.find("Generating"), std::string::npos) << log;
    EXPECT_EQ(log.find("Sending"), std::string::npos) << log;
}

TEST_F(ZuvReportTest, AReportClientIsNamedByTheReportAndRefused) {
    ASSERT_EQ(StoreOtherAccount(kZuvAccountVta), 0u);
    const _GUID guid = AddReport(3, 269, kStart);
    ReportSettings settings({ClientReport()});
    EXPECT_EQ(Generate(settings, {guid}), api::kEngBadOpCode);
    const std::string line =
        "!!!Error: Sending repclient report '" + Name("_wipe", kStart, guid) + "' ... Failed";
    EXPECT_NE(ZuvLog().find(line), std::string::npos) << line << "\n" << ZuvLog();
}

TEST_F(ZuvReportTest, MailReportFilesAreMadeInAPrivateFolderAndRemoved) {
    ASSERT_EQ(StoreAccount(SmtpAccount("alice", "pw", "127.0.0.1", 9)), 0u);
    const _GUID missing = AddReport(4, 0, kStart);
    const _GUID guid = AddReport(5, 0, kStart + 5);
    // Unknown entries are logged and passed over; the next one follows.
    _GUID unknown = missing;
    unknown.Data1 ^= 0xFFFF;
    ReportSettings settings({MailReport("a@example.test", "", "", 1)});
    EXPECT_EQ(Generate(settings, {unknown, guid}), kJdbErrNotFound);
    const std::string log = ZuvLog();
    char unknownText[Stub_JobSupp::kJobGuidTextSize];
    Stub_JobSupp::Stub_JobSupp_JobGuid2Str(&unknown, unknownText, false);
    EXPECT_NE(
        log.find(std::string("!!!Error: Get report item '") + unknownText + "' from db ... Failed"),
        std::string::npos)
        << log;
    // The file's name cannot be foreseen, and it lies in the engine's own
    // folder, which only this user can enter.
    const std::string head = "!!!Error: Generating 'html' report to file '" + TempFolder() + "/" +
                             Name("", kStart + 5, guid) + "_";
    const size_t at = log.find(head);
    ASSERT_NE(at, std::string::npos) << head << "\n" << log;
    const std::string rest = log.substr(at + head.size(), 12);
    EXPECT_EQ(rest.substr(6, 6), ".html'") << rest;
    EXPECT_NE(rest.substr(0, 6), "XXXXXX");
    struct stat st {};
    ASSERT_EQ(::stat(TempFolder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::string left;
    plat::testing::RunShellStdout("ls -A " + plat::testing::Quote(TempFolder()), &left);
    EXPECT_EQ(left, "");
}

TEST_F(ZuvReportTest, TheCurrentOperationsReportGoesOnlyByMail) {
    EXPECT_EQ(Act(937, nullptr, 0), 0u);
    ReportSettings folder({FolderReport("/tmp/r/")});
    EXPECT_EQ(Act(937, folder.bytes.data(), folder.bytes.size()), api::kEngBadParam);
    EXPECT_NE(ZuvLog().find("!!!Error: Mail recipients list is empty ... Failed"),
              std::string::npos);
    // Without an account the mail step is refused with the lookup's code.
    ReportSettings noPath({MailReport("a@example.test")});
    EXPECT_EQ(Act(937, noPath.bytes.data(), noPath.bytes.size()), kJdbErrNotFound);
    ASSERT_EQ(StoreAccount(SmtpAccount("alice", "pw", "127.0.0.1", 9)), 0u);
    EXPECT_EQ(Act(937, noPath.bytes.data(), noPath.bytes.size()), api::kEngBadParam);
    EXPECT_NE(ZuvLog().find("!!!Error: Report path for reporting message ... Failed"),
              std::string::npos)
        << ZuvLog();
    // The record must hold the recipients it counts.
    EXPECT_EQ(Act(937, noPath.bytes.data(), noPath.bytes.size() - 1), api::kEngParamTooSmall);
    EXPECT_EQ(Act(937, noPath.bytes.data(), sizeof(_STUB_REPORTING_INFO) - 1),
              api::kEngParamTooSmall);
}

}  // namespace
