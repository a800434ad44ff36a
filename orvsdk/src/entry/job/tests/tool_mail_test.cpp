// orvjobs' account and job commands against a mail server of the test's
// own (python3-aiosmtpd on 127.0.0.1, certificates made by openssl): the
// account is stored only when the server takes the sign-in, the test
// message and a failed job's notification arrive, and the password is in
// no file the runs left nor in anything the tool printed.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/job/tests/tool_acts_kit.h"
#include "entry/testing/smtp_sink_kit.h"

namespace jobtool {
namespace {

using smtp_sink_test::SinkOptions;
using smtp_sink_test::SmtpSink;

constexpr char kSender[] = "engine@example.test";
constexpr char kRecipient[] = "admin@example.test";

std::string Base64(const std::string& in) {
    static const char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        uint32_t v = uint32_t(uint8_t(in[i])) << 16;
        if (i + 1 < in.size()) {
            v |= uint32_t(uint8_t(in[i + 1])) << 8;
        }
        if (i + 2 < in.size()) {
            v |= uint8_t(in[i + 2]);
        }
        out += kDigits[(v >> 18) & 63];
        out += kDigits[(v >> 12) & 63];
        out += i + 1 < in.size() ? kDigits[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? kDigits[v & 63] : '=';
    }
    return out;
}

class ToolMailTest : public ToolActsTest {
protected:
    void SetUp() override {
        ToolActsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ORV_REQUIRE_SMTP_SINK();
        m_options.password = "Zq7-mail-SECRET-41";
    }

    // The server in `mode`, and the settings trusting `ca` (its own CA when
    // empty).
    void StartSink(SinkOptions::Mode mode, const std::string& ca = "") {
        m_options.mode = mode;
        std::string why;
        ASSERT_TRUE(m_sink.Start(m_options, &why)) << why;
        WriteLayout("Notification mail CA file = \"" + (ca.empty() ? m_sink.CaFile() : ca) +
                    "\"\n");
    }

    // The password, and the forms a trace of the sign-in would show it in
    // (AUTH PLAIN and LOGIN), in nothing the runs left.
    void ExpectPasswordNowhere(const std::string& password) const {
        ExpectNowhere(password);
        ExpectNowhere(
            Base64(std::string(1, '\0') + m_options.user + std::string(1, '\0') + password));
        ExpectNowhere(Base64(password));
    }

    Outcome SetAccount(const std::string& password, bool tls = false) {
        std::vector<std::string> args = {"account",
                                         "set",
                                         "smtp",
                                         "--server",
                                         "127.0.0.1",
                                         "--port",
                                         std::to_string(m_sink.Port()),
                                         "--user",
                                         m_options.user,
                                         "--from",
                                         kSender};
        if (tls) {
            args.push_back("--tls");
        }
        return Tool(args, password + "\n");
    }

    SinkOptions m_options;
    SmtpSink m_sink;
};

TEST_F(ToolMailTest, AccountIsStoredAndTheTestMessageArrives) {
    const struct {
        SinkOptions::Mode mode;
        bool tls;
        const char* security;
    } cases[] = {{SinkOptions::Mode::kStartTls, false, "starttls"},
                 {SinkOptions::Mode::kTls, true, "tls"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.security);
        StartSink(c.mode);
        const Outcome set = SetAccount(m_options.password, c.tls);
        ASSERT_EQ(set.status, 0) << set.All();
        EXPECT_EQ(ToolOk({"account", "show", "smtp"}),
                  "server\t127.0.0.1\nport\t" + std::to_string(m_sink.Port()) + "\nuser\t" +
                      m_options.user + "\nsender\t" + kSender + "\nsecurity\t" + c.security + "\n");

        // The sink keeps what it took across its restarts.
        const size_t before = m_sink.Messages().size();
        ToolOk({"account", "test", "smtp", kRecipient});
        const auto mails = m_sink.Messages();
        ASSERT_EQ(mails.size(), before + 1) << m_sink.Events();
        const auto& mail = mails.back();
        EXPECT_TRUE(mail.parsed) << mail.raw;
        EXPECT_EQ(mail.subject, "Veridan test email");
        EXPECT_NE(mail.text.find("This is a test message from Veridan Software. If you see it, "
                                 "the SMTP has been configured properly."),
                  std::string::npos)
            << mail.text;
        EXPECT_EQ(mail.from, kSender);
        EXPECT_EQ(mail.to, std::vector<std::string>{kRecipient});
        EXPECT_EQ(mail.login, m_options.user);
    }
    ExpectPasswordNowhere(m_options.password);
}

// A sign-in the server refuses, a server whose certificate the settings do
// not vouch for, one that offers no STARTTLS: the account is not stored,
// nothing is delivered, and the password never goes out in clear.
TEST_F(ToolMailTest, AccountIsNotStoredWhenTheSignInFails) {
    const std::string wrong = "Wrong-pass-93-SECRET";
    const struct {
        const char* what;
        SinkOptions::Mode mode;
        bool otherCa;
        bool wrongPassword;
        bool tls;
        uint32_t code;
    } cases[] = {
        {"wrong password", SinkOptions::Mode::kStartTls, false, true, false, kArcErrLogonFailure},
        {"untrusted certificate", SinkOptions::Mode::kStartTls, true, false, false,
         api::kEngZuvCertificate},
        {"untrusted certificate, TLS from the connect", SinkOptions::Mode::kTls, true, false, true,
         api::kEngZuvCertificate},
        {"no STARTTLS", SinkOptions::Mode::kPlain, false, false, false, api::kEngZuvNoTls},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StartSink(c.mode);
        if (c.otherCa) {
            WriteLayout("Notification mail CA file = \"" + m_sink.OtherCaFile() + "\"\n");
        }
        const Outcome set = SetAccount(c.wrongPassword ? wrong : m_options.password, c.tls);
        EXPECT_EQ(set.status, 1) << set.All();
        EXPECT_NE(set.err.find(CodeText(c.code)), std::string::npos) << set.All();
        ToolFails({"account", "show", "smtp"}, kJdbErrNotFound);
        ToolFails({"account", "test", "smtp", kRecipient}, kJdbErrNotFound);
        EXPECT_TRUE(m_sink.Messages().empty());
        if (c.mode == SinkOptions::Mode::kPlain) {
            EXPECT_EQ(m_sink.Events().find("auth"), std::string::npos) << m_sink.Events();
        }
    }

    // A failed change leaves the account that was stored.
    StartSink(SinkOptions::Mode::kStartTls);
    ASSERT_EQ(SetAccount(m_options.password).status, 0);
    const std::string stored = ToolOk({"account", "show", "smtp"});
    EXPECT_EQ(SetAccount(wrong).status, 1);
    EXPECT_EQ(ToolOk({"account", "show", "smtp"}), stored);
    ToolOk({"account", "test", "smtp", kRecipient});
    EXPECT_EQ(m_sink.Messages().size(), 1u);

    ExpectPasswordNowhere(m_options.password);
    ExpectPasswordNowhere(wrong);
}

// The jobs database cannot be backed up yet (0x10093): a job of it with a
// failure notification fails its run, records the failure and mails it; a
// temporary job is gone afterwards.
TEST_F(ToolMailTest, FailedJobRunIsMailedAndRecorded) {
    StartSink(SinkOptions::Mode::kStartTls);
    ASSERT_EQ(SetAccount(m_options.password).status, 0);
    ASSERT_EQ(::mkdir((m_work / "sets").c_str(), 0700), 0);
    // A backup-set job goes through the set run and stays after it, with
    // the failure as its last result.
    const struct {
        const char* name;
        std::vector<std::string> options;
        bool stays;
    } cases[] = {
        {"Jobs DB nightly", {"--target", m_work / "jdb"}, false},
        {"Jobs DB sets", {"--target", m_work / "sets", "--set-size", "2"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> options = c.options;
        options.insert(options.end(), {"--notify-failure", kRecipient, "--name", c.name});
        const std::string job = CreateJdbJob(options);
        ASSERT_FALSE(job.empty());
        const size_t before = m_sink.Messages().size();

        ToolFails({"job", "run", job}, api::kEngBadOpCode);

        int entries = 0;
        for (const auto& row : History()) {
            if (row.size() == 6 && row[1] == job) {
                ++entries;
                EXPECT_EQ(row[3], "0x10093");
                EXPECT_EQ(row[4], "840");
            }
        }
        EXPECT_EQ(entries, 1);
        bool listed = false;
        for (const auto& row : Jobs()) {
            if (row.size() == 5 && row[0] == job) {
                listed = true;
                EXPECT_EQ(row[3], "0x10093");
            }
        }
        EXPECT_EQ(listed, c.stays);

        const auto mails = m_sink.Messages();
        ASSERT_EQ(mails.size(), before + 1) << m_sink.Events();
        const auto& mail = mails.back();
        EXPECT_EQ(mail.subject, std::string(c.name) + ": Failed");
        EXPECT_EQ(mail.to, std::vector<std::string>{kRecipient});
        // The product's short name (the settings' default), the job's name
        // and what it backs up, then the failure with its code.
        EXPECT_EQ(mail.text.rfind("Disk Utility: " + std::string(c.name) + " (jdb)\n", 0), 0u)
            << mail.text;
        EXPECT_NE(mail.text.find("Result: Failed, 0x10093"), std::string::npos) << mail.text;
    }
    ExpectPasswordNowhere(m_options.password);
}

}  // namespace
}  // namespace jobtool
