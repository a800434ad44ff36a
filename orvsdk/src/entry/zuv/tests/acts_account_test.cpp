// The accounts messages leave through (acts 929 to 932, 938 to 940) and the
// choices of the test message (933, 934) that need no mail server.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/api/result_codes.h"
#include "entry/zuv/tests/acts_kit.h"

namespace {

namespace s = zuv_smtp;
using zuv_acts_test::AccountRecord;
using zuv_acts_test::Recipient;
using zuv_acts_test::SmtpAccount;
using zuv_acts_test::ZuvActsTest;

std::string Hex(const std::string& text) {
    std::string out;
    char two[3];
    for (unsigned char c : text) {
        std::snprintf(two, sizeof two, "%02X", c);
        out += two;
    }
    return out;
}

uint16_t Port(AccountRecord& r) {
    uint16_t port = 0;
    std::memcpy(&port, r.field(s::kOffPort), sizeof port);
    return port;
}

TEST_F(ZuvActsTest, ShortOrMissingRecordsAreRefused) {
    uint8_t record[912] = {};
    for (uint32_t code : {929u, 930u, 931u, 932u, 938u, 939u, 940u}) {
        EXPECT_EQ(Act(code, record, 654), api::kEngParamTooSmall) << code;
        EXPECT_EQ(Act(code, nullptr, 655), api::kEngBadParam) << code;
    }
    for (uint32_t code : {933u, 934u}) {
        EXPECT_EQ(Act(code, record, 911), api::kEngParamTooSmall) << code;
        EXPECT_EQ(Act(code, nullptr, 912), api::kEngBadParam) << code;
    }
    // Nothing was written for them.
    EXPECT_EQ(ZuvLog().find("Account credentials type"), std::string::npos);
}

TEST_F(ZuvActsTest, AMailAccountIsStoredOnceAndGivenBackWithoutItsPassword) {
    ASSERT_EQ(StoreAccount(SmtpAccount("alice", "s3cret-pw", "mail.example.test", 2525)), 0u);
    ASSERT_EQ(StoreAccount(SmtpAccount("alice", "s3cret-pw", "smtp.example.test", 587)), 0u);
    EXPECT_EQ(Sql("jdb.db", "SELECT count(*) FROM jobs_zuv;"), "1");
    // The password is stored enciphered, never as it was given.
    const std::string rows = Sql("jdb.db", "SELECT hex(job_zuv_buf) FROM jobs_zuv;");
    EXPECT_EQ(rows.find(Hex("s3cret-pw")), std::string::npos) << rows;

    AccountRecord got;
    std::memset(got.bytes, 0xEE, sizeof got.bytes);
    ASSERT_EQ(Act(932, got.bytes, sizeof got.bytes), 0u);
    EXPECT_EQ(got.bytes[0], 0xEE);
    EXPECT_EQ(got.account().kind, kZuvAccountSmtp);
    EXPECT_EQ(got.Text(s::kOffUser, s::kUserSize), "alice");
    EXPECT_EQ(got.Text(s::kOffPassword, s::kPasswordSize), "");
    EXPECT_EQ(got.Text(s::kOffServer, s::kServerSize), "smtp.example.test");
    EXPECT_EQ(got.Text(s::kOffSender, s::kSenderSize), "engine@example.test");
    EXPECT_EQ(Port(got), 587);

    const std::string log = ZuvLog();
    EXPECT_NE(log.find("Account credentials type : 'SMTP'"), std::string::npos) << log;
    EXPECT_NE(log.find("New job zuv guid: '"), std::string::npos) << log;
    EXPECT_NE(log.find("Job zuv guid: '"), std::string::npos) << log;
    EXPECT_NE(log.find("Mail server: 'smtp.example.test', user: 'alice'"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("s3cret-pw"), std::string::npos) << log;
}

TEST_F(ZuvActsTest, WithoutSignInFieldsTheStoredOnesStay) {
    ASSERT_EQ(StoreAccount(SmtpAccount("alice", "s3cret-pw", "mail.example.test", 2525)), 0u);
    AccountRecord change = SmtpAccount("mallory", "other", "relay.example.test", 25);
    change.flags() = 0;
    ASSERT_EQ(StoreAccount(change), 0u);
    AccountRecord got;
    ASSERT_EQ(Act(932, got.bytes, sizeof got.bytes), 0u);
    EXPECT_EQ(got.Text(s::kOffUser, s::kUserSize), "alice");
    EXPECT_EQ(got.Text(s::kOffServer, s::kServerSize), "relay.example.test");
    EXPECT_EQ(Port(got), 25);
}

TEST_F(ZuvActsTest, EachKindKeepsItsOwnAccountAndTheActDecidesTheKind) {
    AccountRecord got;
    std::memset(got.bytes, 0xEE, sizeof got.bytes);
    EXPECT_EQ(Act(932, got.bytes, sizeof got.bytes), kJdbErrNotFound);
    EXPECT_EQ(got.bytes[1], 0xEE);

    // A record naming another kind is stored as the act's kind.
    AccountRecord mislabelled = SmtpAccount("alice", "pw", "mail.example.test", 25);
    mislabelled.account().kind = kZuvAccountBo;
    ASSERT_EQ(StoreAccount(mislabelled), 0u);
    EXPECT_EQ(Act(930, got.bytes, sizeof got.bytes), kJdbErrNotFound);
    ASSERT_EQ(StoreOtherAccount(kZuvAccountVta), 0u);
    ASSERT_EQ(StoreOtherAccount(kZuvAccountBo), 0u);
    EXPECT_EQ(Sql("jdb.db", "SELECT count(*) FROM jobs_zuv;"), "3");
    struct Case {
        uint32_t act;
        uint8_t kind;
    } cases[] = {{930, kZuvAccountBo}, {932, kZuvAccountSmtp}, {939, kZuvAccountVta}};
    for (const Case& c : cases) {
        AccountRecord r;
        ASSERT_EQ(Act(c.act, r.bytes, sizeof r.bytes), 0u) << c.act;
        EXPECT_EQ(r.account().kind, c.kind) << c.act;
    }
}

TEST_F(ZuvActsTest, AccountChecksOfServicesThatDoNotExistFailAndStoreNothing) {
    for (uint8_t kind : {kZuvAccountBo, kZuvAccountVta}) {
        AccountRecord r;
        r.account().kind = kind;
        EXPECT_EQ(Act(940, r.bytes, sizeof r.bytes), api::kEngBadOpCode) << int(kind);
        // Store with the check asked for: the failed check is the result.
        r.flags() = 3;
        EXPECT_EQ(StoreAccount(r, kind == kZuvAccountBo ? 929 : 938), api::kEngBadOpCode);
    }
    AccountRecord got;
    EXPECT_EQ(Act(930, got.bytes, sizeof got.bytes), kJdbErrNotFound);
    EXPECT_EQ(Act(939, got.bytes, sizeof got.bytes), kJdbErrNotFound);
    AccountRecord none;
    EXPECT_EQ(Act(940, none.bytes, sizeof none.bytes), 0u);
    const std::string log = ZuvLog();
    EXPECT_NE(log.find("Account credentials type : 'VTA'"), std::string::npos) << log;
    EXPECT_NE(log.find("Account credentials type : 'BO'"), std::string::npos) << log;
}

// A test message record: the account, then the recipient.
struct TestRecord {
    uint8_t bytes[912] = {};
    _NetCredentials& account() { return *reinterpret_cast<_NetCredentials*>(bytes); }
    void To(const _STUB_NOTIFICATION_RECIPIENT& r) { std::memcpy(bytes + 654, &r, sizeof r); }
};

TEST_F(ZuvActsTest, TheTestMessageTakesTheAccountOfTheMailWay) {
    TestRecord r;
    r.To(Recipient(0, "ops@example.test"));
    // Back office: no stored account, then one that cannot sign in.
    SetMailWaySmtp(false);
    EXPECT_EQ(Act(933, r.bytes, sizeof r.bytes), kJdbErrNotFound);
    ASSERT_EQ(StoreOtherAccount(kZuvAccountBo), 0u);
    EXPECT_EQ(Act(933, r.bytes, sizeof r.bytes), api::kEngBadOpCode);
    // The mail way: no stored mail account.
    SetMailWaySmtp(true);
    EXPECT_EQ(Act(933, r.bytes, sizeof r.bytes), kJdbErrNotFound);
    EXPECT_EQ(Act(934, r.bytes, sizeof r.bytes), kJdbErrNotFound);
    EXPECT_NE(ZuvLog().find("!!!Error: Credentials type for SMTP server but this credentials are "
                            "not saved in database ... Failed"),
              std::string::npos)
        << ZuvLog();
}

TEST_F(ZuvActsTest, TheTestMessageNeedsAnAccountOfItsKindAndARecipient) {
    TestRecord r;
    r.To(Recipient(0, "ops@example.test"));
    r.account().kind = kZuvAccountBo;
    EXPECT_EQ(Act(934, r.bytes, sizeof r.bytes), api::kEngBadParam);
    EXPECT_NE(ZuvLog().find("!!!Error: Mail way is SMTP server but this credentials are not given "
                            "... Failed (Result = 0x10060, "),
              std::string::npos)
        << ZuvLog();

    AccountRecord mail = SmtpAccount("alice", "pw", "127.0.0.1", 9);
    TestRecord empty;
    std::memcpy(empty.bytes, mail.bytes + 1, 654);
    EXPECT_EQ(Act(934, empty.bytes, sizeof empty.bytes), api::kEngBadParam);
    EXPECT_NE(ZuvLog().find("!!!Error: Recipient id is not set ... Failed"), std::string::npos)
        << ZuvLog();
}

}  // namespace
