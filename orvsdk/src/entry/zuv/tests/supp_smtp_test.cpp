// Mail delivery against a real SMTP server (aiosmtpd): what arrives, and
// that nothing arrives and no password leaves when the server cannot be
// trusted.
#include <gtest/gtest.h>

#include <cstring>

#include "core/api/result_codes.h"
#include "entry/job/job_supp_stored.h"
#include "entry/testing/smtp_sink_kit.h"
#include "entry/zuv/zuv_smtp.h"
#include "orv/acts.h"
#include "testing/tools.h"

namespace {

using smtp_sink_test::SinkOptions;
using smtp_sink_test::SmtpSink;

// A sign-in the server saw without TLS: the password went out readable.
bool SignedInInClear(const std::string& events) {
    // Takes the event log one "auth " entry at a time and looks for "tls=no" between that entry
    // and the end of its line, so a "tls=no" on some other line does not count. On a last line
    // without a newline, end is npos and substr takes the rest of the log.
    size_t at = 0;
    while ((at = events.find("auth ", at)) != std::string::npos) {
        const size_t end = events.find('\n', at);
        if (events.substr(at, end - at).find("tls=no") != std::string::npos) {
            return true;
        }
        // Going on from the newline passes over the entry just read. With npos the next find
        // returns npos as well, which ends the loop.
        at = end;
    }
    return false;
}

// The sink is not started in SetUp, because the tests need different modes and refusals; each one
// calls Start itself. gtest builds a new fixture per test, so no mail or event carries over from
// one test to the next.
class SmtpTest : public ::testing::Test {
protected:
    void SetUp() override { ORV_REQUIRE_SMTP_SINK(); }

    // Reports the reason of a failed start here and returns the outcome too, so that callers can
    // put it in ASSERT_TRUE and end the test: an assertion inside a helper would leave just the
    // helper.
    bool Start(SinkOptions o = {}) {
        std::string why;
        const bool ok = m_sink.Start(o, &why);
        EXPECT_TRUE(ok) << why;
        return ok;
    }
    // Reads port, user and password from the sink at the moment of the call, so the tests call it
    // after Start, and before Stop when they need the address of a server that is gone.
    zuv_smtp::Account AccountFor(uint8_t security = zuv_smtp::kSecurityStartTls) const {
        zuv_smtp::Account a;
        a.server = "127.0.0.1";
        a.port = m_sink.Port();
        a.user = m_sink.User();
        a.password = m_sink.Password();
        a.sender = "engine@example.test";
        a.security = security;
        return a;
    }
    // Names the sink's own CA, without which its certificate is refused: the case with an empty
    // caFile further down expects kEngZuvCertificate.
    zuv_smtp::Options Trusting() const {
        zuv_smtp::Options o;
        o.caFile = m_sink.CaFile();
        return o;
    }

    SmtpSink m_sink;
    plat::testing::TempDir m_tmp;
};

TEST_F(SmtpTest, MessageWithTextAndAttachmentArrivesWhole) {
    ASSERT_TRUE(Start());
    const std::string report = m_tmp / "report 1.txt";
    // The content mixes CRLF with a bare LF, and the loop adds the bytes 0 to 255 and then 0 to
    // 43, zero bytes and line ends among them. Any newline conversion or cut at a zero byte would
    // show in the comparison of the attachment.
    std::string content = "line one\r\nline two\n";
    for (int i = 0; i < 300; ++i) {
        content += char(i & 0xff);  // binary bytes survive the encoding
    }
    ASSERT_TRUE(plat::testing::WriteFile(report, content));
    zuv_smtp::Message m;
    m.subject = "Jobs: Failed \xc3\xa9t\xc3\xa9 \xe2\x9c\x93";
    // The body goes in with bare LF and two-byte UTF-8 characters. It must come back in just this
    // form although the raw mail is required to have CRLF at its line ends.
    m.text =
        "Operation: Backup\nResult: Failed, "
        "0x10093\n\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82";
    m.attachment = report;
    // Two recipients make one mail: the checks below want a single message whose recipient list
    // equals this one, in the same order.
    m.to = {"ops@example.test", "second@example.test"};
    ASSERT_EQ(zuv_smtp::Send(AccountFor(), m, Trusting(), nullptr), 0u);

    const auto mails = m_sink.Messages();
    ASSERT_EQ(mails.size(), 1u);
    const auto& got = mails[0];
    EXPECT_TRUE(got.parsed);
    EXPECT_EQ(got.from, "engine@example.test");
    EXPECT_EQ(got.to, m.to);
    EXPECT_EQ(got.login, m_sink.User());
    EXPECT_EQ(got.subject, m.subject);
    EXPECT_EQ(got.text, m.text);
    ASSERT_EQ(got.attachments.size(), 1u);
    EXPECT_EQ(got.attachments[0].first, "report 1.txt");
    EXPECT_EQ(got.attachments[0].second, content);
    EXPECT_NE(got.raw.find("MIME-Version: 1.0"), std::string::npos);
    // Lines end in CRLF and stay within the limit of a mail line.
    size_t lineStart = 0;
    for (size_t i = 0; i < got.raw.size(); ++i) {
        if (got.raw[i] == '\n') {
            ASSERT_TRUE(i > 0 && got.raw[i - 1] == '\r') << "bare LF at " << i;
            // The difference counts the CR but not the LF: for "ab\r\n" from position 0, i is 3
            // and the length is 3. With the CR included, 998 leaves room for 997 characters of
            // text.
            EXPECT_LE(i - lineStart, 998u);
            lineStart = i + 1;
        }
    }
    EXPECT_EQ(got.raw.find(m_sink.Password()), std::string::npos);
    // Signed in only after STARTTLS.
    EXPECT_NE(m_sink.Events().find("auth PLAIN " + m_sink.User() + " ok tls=yes"),
              std::string::npos)
        << m_sink.Events();
}

TEST_F(SmtpTest, TlsFromTheConnectAndNoAttachment) {
    SinkOptions o;
    o.mode = SinkOptions::Mode::kTls;
    ASSERT_TRUE(Start(o));
    // A long subject of two- and three-byte characters comes out of several
    // encoded words whole.
    std::string longSubject;
    // Each round of three adds 3 + 2 + 1 bytes, so 120 characters make 240 bytes. The mixed widths
    // keep character borders off a regular grid, so a split at a fixed byte count is likely to cut
    // a character and spoil the decoded subject.
    for (int i = 0; i < 120; ++i) {
        longSubject += i % 3 == 0 ? "\xe2\x82\xac" : i % 3 == 1 ? "\xc3\xa9" : "a";
    }
    // The last subject is pure ASCII without a space, so it offers no place to fold the header
    // line.
    const std::string subjects[] = {"plain subject", longSubject, std::string(900, 's')};
    for (const std::string& subject : subjects) {
        zuv_smtp::Message m;
        m.subject = subject;
        m.text = "just text";
        m.to = {"a@example.test"};
        ASSERT_EQ(zuv_smtp::Send(AccountFor(zuv_smtp::kSecurityTls), m, Trusting(), nullptr), 0u);
    }
    const auto mails = m_sink.Messages();
    ASSERT_EQ(mails.size(), std::size(subjects));
    // Compares by index, so the mails must also be listed in the order in which they were sent.
    for (size_t i = 0; i < mails.size(); ++i) {
        EXPECT_EQ(mails[i].subject, subjects[i]);
        EXPECT_EQ(mails[i].text, "just text");
        EXPECT_TRUE(mails[i].attachments.empty());
    }
}

// Each way the server cannot be trusted, or refuses us: the code, nothing
// delivered, and the password never sent where it could be read.
TEST_F(SmtpTest, UntrustedOrRefusingServersGetNothing) {
    struct Case {
        const char* name;
        SinkOptions::Mode mode;
        int ca;  // 0 none (system store only), 1 the sink's, 2 an unrelated one
        bool wrongPassword;
        uint32_t expected;
        bool signsIn;  // the server sees a sign-in attempt (over TLS)
    };
    // The account asks for STARTTLS in all four cases. With the plain sink this means Send and
    // Check must give up instead of going on unencrypted. A sign-in attempt is expected just for
    // the wrong password, where the certificate has been accepted first.
    const Case cases[] = {
        {"wrong password", SinkOptions::Mode::kStartTls, 1, true, kArcErrLogonFailure, true},
        {"not in the system store", SinkOptions::Mode::kStartTls, 0, false, api::kEngZuvCertificate,
         false},
        {"unrelated CA file", SinkOptions::Mode::kStartTls, 2, false, api::kEngZuvCertificate,
         false},
        {"no STARTTLS offered", SinkOptions::Mode::kPlain, 1, false, api::kEngZuvNoTls, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SinkOptions o;
        o.mode = c.mode;
        ASSERT_TRUE(Start(o));
        zuv_smtp::Account a = AccountFor();
        if (c.wrongPassword) {
            a.password = "not-the-password";
        }
        zuv_smtp::Options opt;
        opt.caFile = c.ca == 1 ? m_sink.CaFile() : c.ca == 2 ? m_sink.OtherCaFile() : "";
        zuv_smtp::Message m;
        m.subject = "s";
        m.text = "t";
        m.to = {"a@example.test"};
        EXPECT_EQ(zuv_smtp::Send(a, m, opt, nullptr), c.expected);
        // Check must fail with the same code as Send. The events are read after both calls, so the
        // conditions below cover the two sessions together.
        EXPECT_EQ(zuv_smtp::Check(a, opt, nullptr), c.expected);
        EXPECT_TRUE(m_sink.Messages().empty());
        const std::string events = m_sink.Events();
        EXPECT_FALSE(SignedInInClear(events)) << events;
        // Comparing the two bools tests both directions: a missing attempt fails the first case,
        // an unexpected one fails the others.
        EXPECT_EQ(events.find("auth ") != std::string::npos, c.signsIn) << events;
        EXPECT_EQ(events.find("mail "), std::string::npos) << events;
        // The next round starts the same sink in another mode. Its event checks need a fresh log,
        // since the first case leaves "auth " entries and the second expects none.
        m_sink.Stop();
    }
}

TEST_F(SmtpTest, CheckSignsInAndQuitsWithoutMail) {
    ASSERT_TRUE(Start());
    EXPECT_EQ(zuv_smtp::Check(AccountFor(), Trusting(), nullptr), 0u);
    const std::string events = m_sink.Events();
    EXPECT_NE(events.find("auth PLAIN " + m_sink.User() + " ok tls=yes"), std::string::npos)
        << events;
    EXPECT_NE(events.find("quit"), std::string::npos) << events;
    EXPECT_EQ(events.find("mail "), std::string::npos) << events;
    EXPECT_TRUE(m_sink.Messages().empty());
}

TEST_F(SmtpTest, RefusedRecipientAndUnreachableServerFail) {
    SinkOptions o;
    o.refuse = {"nobody@example.test"};
    ASSERT_TRUE(Start(o));
    zuv_smtp::Message m;
    m.subject = "s";
    m.text = "t";
    m.to = {"nobody@example.test"};
    EXPECT_NE(zuv_smtp::Send(AccountFor(), m, Trusting(), nullptr), 0u);
    EXPECT_TRUE(m_sink.Messages().empty());

    // Taken while the sink still runs, so the account keeps a port on which nothing listens after
    // Stop.
    const zuv_smtp::Account gone = AccountFor();
    m_sink.Stop();
    // Replaces the refused address, so that the refusal list cannot be the cause of the second
    // failure.
    m.to = {"a@example.test"};
    EXPECT_EQ(zuv_smtp::Send(gone, m, Trusting(), nullptr), api::kNetCannotConnect);
}

// The account's fields are where the stored account record takes them from:
// an account stored and read back (with its secrets) is the same account.
TEST(SmtpAccount, FieldsSurviveTheStoredRecord) {
    zuv_smtp::Account a;
    // 36 characters is the longest user that fits; 37 is refused further down.
    a.user = std::string(36, 'u');
    a.password = std::string(32, 'p');
    a.server = "mail.example.test";
    a.sender = "jobs@example.test";
    // Differs from both default ports, 587 and 465, so a port lost on the way could not be hidden
    // by a default.
    a.port = 2525;
    a.security = zuv_smtp::kSecurityTls;
    _STUB_JOB_ZUV_ITEM item{};
    ASSERT_EQ(zuv_smtp::WriteAccount(a, &item.credentials), 0u);
    const char* key = "1f2e3d4c-0000-1111-2222-333344445555";
    uint8_t* stored = nullptr;
    ASSERT_EQ(Stub_JobSupp_JdbOp_ZuvItem_FillJobFromInfo(nullptr, &item, &stored, key), 0u);
    _STUB_JOB_ZUV_ITEM* back = nullptr;
    // The result is kept and checked after the job is freed, because a failing ASSERT returns at
    // once and would leak it. The record read back is used after that release, so it must not
    // point into the job.
    const uint32_t r = Stub_JobSupp_JdbOp_ZuvItem_FillInfoFromJob(
        nullptr, stored, Stub_JobSupp_JdbOp_JobSize(stored, 8), &back, key, true);
    Stub_JobSupp_JdbOp_FreeJob(stored);
    ASSERT_EQ(r, 0u);
    zuv_smtp::Account got;
    EXPECT_EQ(zuv_smtp::ReadAccount(back->credentials, &got), 0u);
    Stub_JobSupp_JdbOp_FreeInfo(back, sizeof *back);
    EXPECT_EQ(got.user, a.user);
    EXPECT_EQ(got.password, a.password);
    EXPECT_EQ(got.server, a.server);
    EXPECT_EQ(got.sender, a.sender);
    EXPECT_EQ(got.port, 2525);
    EXPECT_EQ(got.security, zuv_smtp::kSecurityTls);
    EXPECT_EQ(got.EffectivePort(), 2525);

    // Texts that do not fit, and records that are not complete accounts.
    zuv_smtp::Account tooLong = a;
    tooLong.user = std::string(37, 'u');
    _NetCredentials c{};
    EXPECT_EQ(zuv_smtp::WriteAccount(tooLong, &c), api::kEngBadParam);
    EXPECT_EQ(c.kind, 0) << "nothing written on failure";
    ASSERT_EQ(zuv_smtp::WriteAccount(a, &c), 0u);
    // Each entry overwrites count bytes at offset off with one value. Filling the whole server
    // field with 'x' removes its terminator, while a single 0 in its first byte makes it empty.
    // The line break lands inside the 36-character user, at its fourth character.
    const struct {
        const char* name;
        size_t off;
        size_t count;
        uint8_t value;
    } broken[] = {
        {"other kind", 0, 1, 1},
        {"no terminator in the server", zuv_smtp::kOffServer, zuv_smtp::kServerSize, 'x'},
        {"empty server", zuv_smtp::kOffServer, 1, 0},
        {"empty sender", zuv_smtp::kOffSender, 1, 0},
        {"line break in the user", zuv_smtp::kOffUser + 3, 1, '\n'},
        {"unknown security", zuv_smtp::kOffSecurity, 1, 2},
    };
    for (const auto& b : broken) {
        // Damages a fresh copy of the valid record, so each refusal has one cause.
        _NetCredentials bad = c;
        std::memset(reinterpret_cast<uint8_t*>(&bad) + b.off, b.value, b.count);
        zuv_smtp::Account out;
        EXPECT_EQ(zuv_smtp::ReadAccount(bad, &out), api::kEngBadParam) << b.name;
    }
    // The port is left unset here, so the security mode picks it; the 2525 above was returned
    // unchanged.
    zuv_smtp::Account defaults;
    defaults.security = zuv_smtp::kSecurityStartTls;
    EXPECT_EQ(defaults.EffectivePort(), 587);
    defaults.security = zuv_smtp::kSecurityTls;
    EXPECT_EQ(defaults.EffectivePort(), 465);
}

TEST_F(SmtpTest, UnreadableAttachmentStopsBeforeConnecting) {
    ASSERT_TRUE(Start());
    zuv_smtp::Message m;
    m.subject = "s";
    m.text = "t";
    m.to = {"a@example.test"};
    // The second path is a directory. On Linux, opening one for reading can succeed and fail just
    // at the first read, so an open that works is not proof of a usable attachment.
    for (const std::string& path : {m_tmp / "missing.txt", m_tmp.path()}) {
        m.attachment = path;
        EXPECT_EQ(zuv_smtp::Send(AccountFor(), m, Trusting(), nullptr), api::kEngCannotOpen)
            << path;
    }
    EXPECT_EQ(m_sink.Events().find("ehlo"), std::string::npos) << m_sink.Events();
}

}  // namespace
