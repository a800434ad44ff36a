// The engine-wide notification and report settings (acts 935, 936), the
// lists the next message tells of, and the notification status.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/zuv/tests/acts_kit.h"
#include "entry/zuv/zuv_stub1.h"
#include "stub1/ptrs_list.h"

namespace {

using zuv_acts_test::Recipient;
using zuv_acts_test::ReportSettings;
using zuv_acts_test::ZuvActsTest;

TEST(ZuvStatus, ResultsAndWarningsGiveTheStatus) {
    struct Case {
        uint32_t result, warnings;
        int warningsAsSuccess;
        uint32_t status;
    } cases[] = {
        {0, 0, 0, 0},
        {0, 3, 0, 2},
        {0, 3, 1, 0},
        {kBioErrRestartNeeded, 0, 0, 2},
        {kBioErrRestartNeeded, 0, 1, 0},
        {api::kEngRestartToVsrNeeded, 0, 0, 2},
        {api::kEngBadParam, 0, 0, 1},
        {api::kEngBadParam, 5, 1, 1},
        {api::kEngVolumeLockedByOther, 0, 0, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CStubMan::ZUV_GetNotifyStatus(c.result, c.warnings, c.warningsAsSuccess),
                  c.status)
            << std::hex << c.result << " warnings " << c.warnings << " as success "
            << c.warningsAsSuccess;
    }
}

TEST(ZuvLists, OperationsGoToTheFrontOrTheEndWithTheirOwnTexts) {
    CStubMan::ZUV_ClearNotificationObjList();
    std::string text = "second";
    CStubMan::ZUV_AddOperToNotificationObjList(text.c_str(), 5, 10, 20, false);
    CStubMan::ZUV_AddOperToNotificationObjList("first", 0, 1, 2, true);
    CStubMan::ZUV_AddOperToNotificationObjList(nullptr, 7, 0, 0, false);
    text = "changed";
    auto& list = CStubMan::m_ZuvNotificationObjList;
    ASSERT_EQ(list.GetCount(), 3u);
    EXPECT_STREQ(list.Get(0)->description, "first");
    EXPECT_STREQ(list.Get(1)->description, "second");
    EXPECT_EQ(list.Get(1)->result, 5u);
    EXPECT_EQ(list.Get(1)->startTime, 10u);
    EXPECT_EQ(list.Get(1)->endTime, 20u);
    EXPECT_EQ(list.Get(2)->description, nullptr);
    CStubMan::ZUV_ClearNotificationObjList();
    EXPECT_TRUE(list.IsEmpty());
}

TEST(ZuvLists, AReportHeaderPrecedesTheLines) {
    CStubMan::ZUV_ClearReportingObjList();
    CStubMan::ZUV_AddParamToReportingObjList(0, 0, 0, "Archive size", "1.0 KB");
    CStubMan::ZUV_AddParamToReportingObjList(0, 0, 0, "Operation", "Backup");
    CStubMan::ZUV_AddParamToReportingObjList(3, 100, 200, nullptr, nullptr);
    auto& list = CStubMan::m_ZuvReportingObjList;
    ASSERT_EQ(list.GetCount(), 3u);
    EXPECT_EQ(list.Get(0)->value, nullptr);
    EXPECT_EQ(list.Get(0)->result, 3u);
    EXPECT_EQ(list.Get(0)->endTime, 200u);
    EXPECT_STREQ(list.Get(1)->name, "Archive size");
    EXPECT_STREQ(list.Get(2)->value, "Backup");
    CStubMan::ZUV_ClearReportingObjList();
    EXPECT_TRUE(list.IsEmpty());
}

const _STUB_NOTIFICATION_INFO* Notification() {
    return static_cast<const _STUB_NOTIFICATION_INFO*>(CStubMan::m_pZuvNotification);
}

const _STUB_REPORTING_INFO* Reporting() {
    return static_cast<const _STUB_REPORTING_INFO*>(CStubMan::m_pZuvReporting);
}

TEST_F(ZuvActsTest, NotificationSettingsAreTheEnginesOwnCopy) {
    std::vector<_STUB_NOTIFICATION_RECIPIENT> failed = {Recipient(0, "ops@example.test"),
                                                        Recipient(1, "+100200300")};
    _STUB_NOTIFICATION_INFO info{};
    std::snprintf(info.title, sizeof info.title, "Nightly");
    info.status[1] = {1, uint32_t(failed.size()), failed.data()};
    ASSERT_EQ(Act(935, &info), 0u);
    // The caller's buffers may go once the act is done.
    failed.assign(2, Recipient(0, "gone@example.test"));
    std::memset(info.title, 'x', 16);

    ASSERT_NE(Notification(), nullptr);
    EXPECT_STREQ(Notification()->title, "Nightly");
    const _STUB_NOTIFICATION_ITEM& group = Notification()->status[1];
    EXPECT_EQ(group.flags, 1u);
    ASSERT_EQ(group.count, 2u);
    ASSERT_NE(group.recipients, failed.data());
    EXPECT_STREQ(group.recipients[0].address, "ops@example.test");
    EXPECT_EQ(group.recipients[1].kind, 1);
    EXPECT_EQ(Notification()->status[0].recipients, nullptr);

    // A record too short, or one whose group has recipients but no array,
    // leaves the settings as they were; a null record clears them.
    _STUB_NOTIFICATION_INFO other{};
    EXPECT_EQ(Act(935, &other, sizeof other - 1), api::kEngParamTooSmall);
    other.status[0].count = 1;
    EXPECT_EQ(Act(935, &other), api::kEngBadParam);
    ASSERT_NE(Notification(), nullptr);
    EXPECT_STREQ(Notification()->status[1].recipients[0].address, "ops@example.test");

    CStubMan::ZUV_AddOperToNotificationObjList("pending", 0, 0, 0, false);
    EXPECT_EQ(Act(935, nullptr, 0), 0u);
    EXPECT_EQ(Notification(), nullptr);
    EXPECT_TRUE(CStubMan::m_ZuvNotificationObjList.IsEmpty());
}

TEST_F(ZuvActsTest, ReportSettingsMustHoldTheirPairsAndRecipients) {
    std::string name = "Machine";
    std::string value = "studio";
    ReportSettings settings(
        {zuv_acts_test::MailReport("a@example.test"), zuv_acts_test::FolderReport("/reports/")},
        {{name.data(), value.data()}, {nullptr, value.data()}}, "Weekly");
    ASSERT_EQ(Act(936, settings.bytes.data(), settings.bytes.size()), 0u);
    name = "Changed";
    ASSERT_NE(Reporting(), nullptr);
    EXPECT_STREQ(Reporting()->title, "Weekly");
    ASSERT_EQ(Reporting()->paramCount, 2u);
    ASSERT_EQ(Reporting()->recipientCount, 2u);
    const auto* pairs = reinterpret_cast<const _STUB_REPORTING_PARAM*>(Reporting() + 1);
    EXPECT_NE(pairs[0].name, name.data());
    EXPECT_STREQ(pairs[0].name, "Machine");
    EXPECT_STREQ(pairs[0].value, "studio");
    EXPECT_EQ(pairs[1].name, nullptr);
    const auto* recipients = reinterpret_cast<const _STUB_REPORTING_RECIPIENT*>(pairs + 2);
    EXPECT_STREQ(recipients[0].mail.address, "a@example.test");
    EXPECT_STREQ(recipients[1].folder.path, "/reports/");

    // Too short for the head, or for the pairs and recipients it counts:
    // refused, the settings stay.
    ReportSettings bigger({zuv_acts_test::MailReport("b@example.test")});
    EXPECT_EQ(Act(936, bigger.bytes.data(), sizeof(_STUB_REPORTING_INFO) - 1),
              api::kEngParamTooSmall);
    EXPECT_EQ(Act(936, bigger.bytes.data(), bigger.bytes.size() - 1), api::kEngParamTooSmall);
    bigger.info()->recipientCount = 0x7FFFFFFF;
    EXPECT_EQ(Act(936, bigger.bytes.data(), bigger.bytes.size()), api::kEngParamTooSmall);
    ASSERT_NE(Reporting(), nullptr);
    EXPECT_STREQ(Reporting()->title, "Weekly");

    CStubMan::ZUV_AddParamToReportingObjList(0, 0, 0, "a", "b");
    EXPECT_EQ(Act(936, nullptr, 0), 0u);
    EXPECT_EQ(Reporting(), nullptr);
    EXPECT_TRUE(CStubMan::m_ZuvReportingObjList.IsEmpty());
}

TEST_F(ZuvActsTest, CodesOfTheFamilyThatNoActServesAreRefused) {
    uint8_t record[4096] = {};
    for (uint32_t code : {928u, 941u, 943u}) {
        EXPECT_EQ(Act(code, record, sizeof record), api::kEngBadOpCode) << code;
    }
}

}  // namespace
