// The notification acts against a test mail server: the checked account,
// the test message, notifications and the report of the current operation.
#include <cstring>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/testing/smtp_sink_kit.h"
#include "entry/zuv/tests/acts_kit.h"
#include "testing/tools.h"
#include "zodure/zodure.h"

namespace {

using smtp_sink_test::SinkMessage;
using smtp_sink_test::SmtpSink;
using zuv_acts_test::AccountRecord;
using zuv_acts_test::FolderReport;
using zuv_acts_test::MailReport;
using zuv_acts_test::Recipient;
using zuv_acts_test::ReportSettings;
using zuv_acts_test::SmtpAccount;

class ZuvMailTest : public zuv_acts_test::ZuvActsTest {
protected:
    void SetUp() override {
        ORV_REQUIRE_SMTP_SINK();
        ZuvActsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        std::string why;
        ASSERT_TRUE(m_sink.Start({}, &why)) << why;
        SetCaFile(m_sink.CaFile());
    }
    void TearDown() override {
        if (m_man != nullptr) {
            SetCaFile("");
        }
        m_sink.Stop();
        ZuvActsTest::TearDown();
    }
    static void SetCaFile(const std::string& path) {
        t_Layout__* l = CStubMan::GetLayout();
        std::memset(l->raw + layout::kOffMailCaFile, 0, 256);
        std::memcpy(l->raw + layout::kOffMailCaFile, path.data(),
                    std::min<size_t>(path.size(), 255));
    }
    AccountRecord Sink(const std::string& password) const {
        return SmtpAccount(m_sink.User(), password, "127.0.0.1", m_sink.Port());
    }
    AccountRecord Sink() const { return Sink(m_sink.Password()); }
    // A test message record: the account (kind 0: the stored one), then
    // the recipient.
    uint32_t TestMessage(uint32_t act, const std::string& to,
                         const _NetCredentials* account = nullptr) {
        uint8_t record[912] = {};
        if (account != nullptr) {
            std::memcpy(record, account, sizeof *account);
        }
        const _STUB_NOTIFICATION_RECIPIENT r = Recipient(0, to);
        std::memcpy(record + 654, &r, sizeof r);
        return Act(act, record, sizeof record);
    }
    // Everything the engine wrote: no password may be in it.
    std::string AllLogs() const { return ZuvLog() + Log("jobs.log") + Log("jobs_db.log"); }

    SmtpSink m_sink;
};

TEST_F(ZuvMailTest, TheTestMessagesGoThroughTheMailAccount) {
    // The record's own account, nothing stored.
    AccountRecord given = Sink();
    ASSERT_EQ(TestMessage(934, "first@example.test", &given.account()), 0u);
    // The stored account, by both acts when the mail way is the server.
    ASSERT_EQ(StoreAccount(Sink()), 0u);
    ASSERT_EQ(TestMessage(934, "ops@example.test"), 0u);
    SetMailWaySmtp(true);
    ASSERT_EQ(TestMessage(933, "ops@example.test"), 0u);

    const std::vector<SinkMessage> mails = m_sink.Messages();
    ASSERT_EQ(mails.size(), 3u);
    EXPECT_EQ(mails[0].to, std::vector<std::string>{"first@example.test"});
    for (const SinkMessage& m : mails) {
        EXPECT_EQ(m.subject, "Veridan test email");
        EXPECT_EQ(m.login, m_sink.User());
    }
    EXPECT_NE(mails[1].text.find(getMessage(1000)), std::string::npos) << mails[1].text;
    EXPECT_NE(mails[2].text.find(getMessage(999)), std::string::npos) << mails[2].text;
    EXPECT_NE(ZuvLog().find("Sending test message ...\n"), std::string::npos);
    EXPECT_EQ(AllLogs().find(m_sink.Password()), std::string::npos);
}

TEST_F(ZuvMailTest, ACheckedAccountIsStoredOnlyWhenItSignsIn) {
    struct Case {
        const char* what;
        std::string password;
        bool trusted;
    } cases[] = {
        {"wrong password", "Not-The-Pass", true},
        {"untrusted certificate", m_sink.Password(), false},
    };
    for (const Case& c : cases) {
        SetCaFile(c.trusted ? m_sink.CaFile() : m_sink.OtherCaFile());
        AccountRecord r = Sink(c.password);
        r.flags() = 3;
        EXPECT_NE(StoreAccount(r), 0u) << c.what;
        AccountRecord got;
        EXPECT_EQ(Act(932, got.bytes, sizeof got.bytes), kJdbErrNotFound) << c.what;
    }
    SetCaFile(m_sink.CaFile());
    AccountRecord good = Sink();
    good.flags() = 3;
    ASSERT_EQ(StoreAccount(good), 0u);
    // A later checked change that cannot sign in keeps the stored account.
    AccountRecord bad = SmtpAccount("intruder", "Not-The-Pass", "127.0.0.1", m_sink.Port());
    bad.flags() = 3;
    EXPECT_NE(StoreAccount(bad), 0u);
    AccountRecord got;
    ASSERT_EQ(Act(932, got.bytes, sizeof got.bytes), 0u);
    EXPECT_EQ(got.Text(zuv_smtp::kOffUser, zuv_smtp::kUserSize), m_sink.User());
    EXPECT_TRUE(m_sink.Messages().empty());
    const std::string logs = AllLogs();
    EXPECT_EQ(logs.find(m_sink.Password()), std::string::npos) << logs;
    EXPECT_EQ(logs.find("Not-The-Pass"), std::string::npos) << logs;
}

TEST_F(ZuvMailTest, AChangeWithoutSignInFieldsKeepsThePassword) {
    ASSERT_EQ(StoreAccount(Sink()), 0u);
    AccountRecord change = Sink("");
    change.flags() = 0;
    change.Text(zuv_smtp::kOffSender, zuv_smtp::kSenderSize, "jobs@example.test");
    ASSERT_EQ(StoreAccount(change), 0u);
    ASSERT_EQ(TestMessage(934, "ops@example.test"), 0u);
    const std::vector<SinkMessage> mails = m_sink.Messages();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].from, "jobs@example.test");
}

class ZuvNotifyMailTest : public ZuvMailTest {
protected:
    void SetUp() override {
        ZuvMailTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        SetMailWaySmtp(true);
        ASSERT_EQ(StoreAccount(Sink()), 0u);
        CStubMan::ZUV_ClearNotificationObjList();
        CStubMan::ZUV_AddOperToNotificationObjList(
            "Backup of the jobs database", api::kEngBadOpCode, 1700000000, 1700000100, false);
        CStubMan::ZUV_AddOperToNotificationObjList("Backup job retention operation", 0, 1700000100,
                                                   1700000110, false);
    }
    uint32_t Send(uint32_t flags, std::vector<_STUB_NOTIFICATION_RECIPIENT> to) {
        m_to = std::move(to);
        _STUB_NOTIFICATION_INFO info{};
        info.status[1] = {flags, uint32_t(m_to.size()), m_to.data()};
        return m_man->ZUV_SendNotification(&info, 1, "Nightly", nullptr);
    }
    std::vector<_STUB_NOTIFICATION_RECIPIENT> m_to;
};

TEST_F(ZuvNotifyMailTest, TheShortMessageTellsOfTheFirstOperation) {
    ASSERT_EQ(Send(0, {Recipient(0, "a@example.test"), Recipient(0, "b@example.test"),
                       Recipient(0, "A@EXAMPLE.TEST")}),
              0u);
    const std::vector<SinkMessage> mails = m_sink.Messages();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].to, (std::vector<std::string>{"a@example.test", "b@example.test"}));
    EXPECT_EQ(mails[0].subject, "Nightly: Failed");
    EXPECT_NE(mails[0].text.find("Backup of the jobs database"), std::string::npos);
    EXPECT_NE(mails[0].text.find("0x10093"), std::string::npos) << mails[0].text;
    EXPECT_EQ(mails[0].text.find("retention"), std::string::npos) << mails[0].text;
    EXPECT_NE(ZuvLog().find("Sending notification for short message ...\n"), std::string::npos);
}

TEST_F(ZuvNotifyMailTest, SmsNumbersThatNoMailReachesDoNotStopTheDetailedMessage) {
    // Addresses get the detailed text; the SMS number alone makes the short
    // message, which mail cannot deliver.
    EXPECT_EQ(Send(1, {Recipient(1, "+15550001"), Recipient(0, "ops@example.test")}),
              api::kEngBadOpCode);
    const std::vector<SinkMessage> mails = m_sink.Messages();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].to, std::vector<std::string>{"ops@example.test"});
    EXPECT_NE(mails[0].text.find(getMessage(1495)), std::string::npos) << mails[0].text;
    EXPECT_NE(mails[0].text.find("retention"), std::string::npos) << mails[0].text;
    const std::string log = ZuvLog();
    EXPECT_NE(log.find("!!!Error: Sending notification for short message ... Failed (Result = "
                       "0x10093"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Sending notification for detailed message ...\n"), std::string::npos);

    // Only SMS numbers: nothing is delivered, and that is no success.
    EXPECT_EQ(Send(1, {Recipient(1, "+15550001")}), api::kEngBadOpCode);
    EXPECT_EQ(m_sink.Messages().size(), 1u);
}

TEST_F(ZuvMailTest, TheCurrentOperationsReportIsSentAsAnAttachment) {
    ASSERT_EQ(StoreAccount(Sink()), 0u);
    const std::string file = m_work / "wipe-report.txt";
    ASSERT_TRUE(plat::testing::WriteFile(file, "wiped 3 sectors\n"));
    ReportSettings settings(
        {MailReport("a@example.test", file, "Run report"), MailReport("b@example.test", file)});
    ASSERT_EQ(Act(937, settings.bytes.data(), settings.bytes.size()), 0u);
    std::vector<SinkMessage> mails = m_sink.Messages();
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(mails[0].to, std::vector<std::string>{"a@example.test"});
    EXPECT_EQ(mails[0].subject, "Run report");
    EXPECT_EQ(mails[1].subject, "wipe-report.txt");
    for (const SinkMessage& m : mails) {
        ASSERT_EQ(m.attachments.size(), 1u);
        EXPECT_EQ(m.attachments[0].first, "wipe-report.txt");
        EXPECT_EQ(m.attachments[0].second, "wiped 3 sectors\n");
    }
    EXPECT_NE(ZuvLog().find("Sending notification for reporting message ...\n"), std::string::npos);

    // A folder beside them is refused, which is the result once the mail
    // went out.
    ReportSettings withFolder({MailReport("c@example.test", file), FolderReport("/tmp/r/")});
    EXPECT_EQ(Act(937, withFolder.bytes.data(), withFolder.bytes.size()), api::kEngBadOpCode);
    EXPECT_EQ(m_sink.Messages().size(), 3u);
}

}  // namespace
