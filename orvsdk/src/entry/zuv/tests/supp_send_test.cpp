// Sending and account checks through the engine's settings, against a real
// mail server, and the operation descriptions of the engine's model.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/job/job_acts_kit.h"
#include "entry/name_tables.h"
#include "entry/testing/job_engine_fixture.h"
#include "entry/testing/smtp_sink_kit.h"
#include "entry/zuv/zuv_smtp.h"
#include "entry/zuv/zuv_supp.h"
#include "orv/acts.h"
#include "stub1/part.h"
#include "zodure/layout_ini.h"

namespace {

using smtp_sink_test::SinkOptions;
using smtp_sink_test::SmtpSink;

class ZuvSendTest : public job_acts_test::JobEngineTest {
protected:
    void SetUp() override {
        ORV_REQUIRE_SMTP_SINK();
        JobEngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        std::string why;
        ASSERT_TRUE(m_sink.Start(SinkOptions{}, &why)) << why;
        SetCaSetting(m_sink.CaFile());
    }
    void TearDown() override {
        SetCaSetting("");
        m_sink.Stop();
        JobEngineTest::TearDown();
    }
    static void SetCaSetting(const std::string& path) {
        t_Layout__* l = CStubMan::GetLayout();
        ASSERT_NE(l, nullptr);
        ASSERT_LT(path.size(), 256u);
        std::memset(l->raw + layout::kOffMailCaFile, 0, 256);
        std::memcpy(l->raw + layout::kOffMailCaFile, path.data(), path.size());
    }
    _NetCredentials Account(const std::string& password) const {
        zuv_smtp::Account a;
        a.server = "127.0.0.1";
        a.port = m_sink.Port();
        a.user = m_sink.User();
        a.password = password;
        a.sender = "engine@example.test";
        _NetCredentials c{};
        EXPECT_EQ(zuv_smtp::WriteAccount(a, &c), 0u);
        return c;
    }
    _NetCredentials Account() const { return Account(m_sink.Password()); }
    static void Add(PtrsList<_STUB_NOTIFICATION_RECIPIENT>* list, uint8_t kind,
                    const char* address) {
        auto* r = new _STUB_NOTIFICATION_RECIPIENT{};
        r->kind = kind;
        std::snprintf(r->address, sizeof r->address, "%s", address);
        list->AddTail(r);
    }
    bool Connected() const { return m_sink.Events().find("ehlo") != std::string::npos; }

    SmtpSink m_sink;
};

TEST_F(ZuvSendTest, MailWaySendsToAddressesAndSkipsSmsNumbers) {
    const std::string report = m_work / "report.txt";
    ASSERT_TRUE(plat::testing::WriteFile(report, "report body\n"));
    PtrsList<_STUB_NOTIFICATION_RECIPIENT> to;
    Add(&to, 1, "+15550001");
    Add(&to, 0, "ops@example.test");
    Add(&to, 9, "ignored@example.test");
    Add(&to, 0, "");
    Add(&to, 0, "second@example.test");
    const _NetCredentials account = Account();
    uint32_t r = 0;
    {
        job_acts::JobActLog log("ZUV_Test", nullptr, "jobs_zuv.log");
        r = Stub_ZuvSupp_SendMessage(nullptr, &account, "Jobs: Failed", "text", report.c_str(), &to,
                                     log.log());
        log.Close(r);
    }
    EXPECT_EQ(r, 0u);
    const auto mails = m_sink.Messages();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].to, (std::vector<std::string>{"ops@example.test", "second@example.test"}));
    EXPECT_EQ(mails[0].subject, "Jobs: Failed");
    ASSERT_EQ(mails[0].attachments.size(), 1u);
    EXPECT_EQ(mails[0].attachments[0].second, "report body\n");
    const std::string logText = Log("jobs_zuv.log");
    EXPECT_NE(logText.find("!!!Warning: Mail library doesn't support sms notification type ... "
                           "Skipping\n"),
              std::string::npos)
        << logText;
    EXPECT_NE(logText.find("'127.0.0.1'"), std::string::npos) << logText;
    EXPECT_NE(logText.find(m_sink.User()), std::string::npos) << logText;
    EXPECT_EQ(logText.find(m_sink.Password()), std::string::npos) << logText;
}

// Nothing that reaches nobody counts as sent; nothing that would split a
// header reaches the server at all.
TEST_F(ZuvSendTest, RefusedBeforeConnecting) {
    const _NetCredentials account = Account();
    struct Case {
        const char* name;
        const char* subject;
        std::vector<std::pair<uint8_t, const char*>> to;
        uint32_t expected;
    };
    const Case cases[] = {
        {"only SMS numbers", "s", {{1, "+15550001"}, {1, "+15550002"}}, api::kEngBadOpCode},
        {"empty list", "s", {}, api::kEngBadOpCode},
        {"CR LF in the subject",
         "s\r\nBcc: victim@example.test",
         {{0, "a@example.test"}},
         api::kEngBadParam},
        {"LF in the subject", "s\nX: y", {{0, "a@example.test"}}, api::kEngBadParam},
        {"LF in an address",
         "s",
         {{0, "a@example.test\nRCPT TO:<b@example.test>"}},
         api::kEngBadParam},
        {"CR in an address", "s", {{0, "a@example.test\r"}}, api::kEngBadParam},
        {"not an address", "s", {{0, "no at sign"}}, api::kEngZuvBadRecipient},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PtrsList<_STUB_NOTIFICATION_RECIPIENT> to;
        for (const auto& [kind, address] : c.to) {
            Add(&to, kind, address);
        }
        EXPECT_EQ(
            Stub_ZuvSupp_SendMessage(nullptr, &account, c.subject, "t", nullptr, &to, nullptr),
            c.expected);
        EXPECT_FALSE(Connected()) << m_sink.Events();
    }
    // An address filling its field without a terminator.
    PtrsList<_STUB_NOTIFICATION_RECIPIENT> to;
    auto* r = new _STUB_NOTIFICATION_RECIPIENT{};
    std::memset(r->address, 'a', sizeof r->address);
    to.AddTail(r);
    EXPECT_EQ(Stub_ZuvSupp_SendMessage(nullptr, &account, "s", "t", nullptr, &to, nullptr),
              api::kEngBadParam);
    EXPECT_FALSE(Connected());
    EXPECT_TRUE(m_sink.Messages().empty());
}

TEST_F(ZuvSendTest, BackOfficeAndNoWay) {
    PtrsList<_STUB_NOTIFICATION_RECIPIENT> to;
    Add(&to, 0, "a@example.test");
    PtrsList<_STUB_NOTIFICATION_RECIPIENT> none;
    int handle = 0;
    EXPECT_EQ(Stub_ZuvSupp_SendMessage(nullptr, nullptr, "s", "t", nullptr, &to, nullptr),
              api::kEngBadParam);
    EXPECT_EQ(Stub_ZuvSupp_SendMessage(&handle, nullptr, "s", "t", nullptr, &to, nullptr),
              api::kEngBadOpCode);
    EXPECT_EQ(Stub_ZuvSupp_Bo_SendMessage(&handle, "s", "t", &none, nullptr), 0u);
    void* h = &handle;
    EXPECT_EQ(Stub_ZuvSupp_Bo_Sign(nullptr, &h, nullptr), api::kEngBadOpCode);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(Stub_ZuvSupp_Bo_MapZuvError(0x1234), 0x1234);
    EXPECT_FALSE(Connected());
}

TEST_F(ZuvSendTest, AccountChecks) {
    _NetCredentials other{};
    const struct {
        const char* name;
        uint8_t kind;
        uint32_t expected;
    } kinds[] = {{"back office", 3, api::kEngBadOpCode},
                 {"report client", 5, api::kEngBadOpCode},
                 {"share", 1, 0},
                 {"none", 0, 0}};
    for (const auto& k : kinds) {
        other.kind = k.kind;
        EXPECT_EQ(Stub_ZuvSupp_CheckCredentials(&other, 0, nullptr), k.expected) << k.name;
    }
    EXPECT_FALSE(Connected());

    // A mail account is tried for real: signed in over TLS, then quit.
    const _NetCredentials good = Account();
    EXPECT_EQ(Stub_ZuvSupp_CheckCredentials(&good, 0, nullptr), 0u);
    EXPECT_NE(m_sink.Events().find("auth PLAIN " + m_sink.User() + " ok tls=yes"),
              std::string::npos)
        << m_sink.Events();
    const _NetCredentials bad = Account("wrong-secret-9");
    {
        job_acts::JobActLog log("ZUV_CheckAccount", nullptr, "jobs_zuv.log");
        EXPECT_EQ(Stub_ZuvSupp_CheckCredentials(&bad, 0, log.log()), kArcErrLogonFailure);
    }
    // The failure is logged with libcurl's own words, and no password.
    const std::string logText = Log("jobs_zuv.log");
    EXPECT_NE(logText.find("!!!Error: Checking account through mail server '127.0.0.1' ... "
                           "Failed: Login denied (curl 67)"),
              std::string::npos)
        << logText;
    EXPECT_EQ(logText.find("wrong-secret-9"), std::string::npos) << logText;
    EXPECT_EQ(logText.find(m_sink.Password()), std::string::npos) << logText;

    // Without the CA setting the sink's certificate is trusted by nobody.
    SetCaSetting("");
    EXPECT_EQ(Stub_ZuvSupp_CheckCredentials(&good, 0, nullptr), api::kEngZuvCertificate);

    _NetCredentials noServer = good;
    std::memset(reinterpret_cast<uint8_t*>(&noServer) + zuv_smtp::kOffServer, 0,
                zuv_smtp::kServerSize);
    EXPECT_EQ(Stub_ZuvSupp_CheckCredentials(&noServer, 0, nullptr), api::kEngBadParam);
    _NetCredentials badSecurity = good;
    reinterpret_cast<uint8_t*>(&badSecurity)[zuv_smtp::kOffSecurity] = 2;
    EXPECT_EQ(Stub_ZuvSupp_CheckCredentials(&badSecurity, 0, nullptr), api::kEngBadParam);
    EXPECT_TRUE(m_sink.Messages().empty());
}

// The partitions of the test disk, in the disk's order.
std::vector<CPartition*> Partitions() {
    std::vector<CPartition*> parts;
    _DISK_HANDLE_INFO h{0, 0};
    if (stubAct(0, 21, &h, sizeof h) != 0) {
        return parts;
    }
    CBaseObj* disk = CBaseObj::FromHandle(h.diskHandle);
    if (disk == nullptr || !disk->IsDiskObj()) {
        return parts;
    }
    auto* c = static_cast<CContainer*>(disk);
    for (CBaseObj* o = c->GetNextObj(nullptr); o != nullptr; o = c->GetNextObj(o)) {
        if (o->IsPartObj()) {
            parts.push_back(static_cast<CPartition*>(o));
        }
    }
    return parts;
}

std::string Desc(int32_t code, const void* record) {
    char* t = nullptr;
    EXPECT_EQ(CStubMan::ZUV_GetOperDesc(&t, code, record), 0u);
    std::string s = t != nullptr ? t : "<null>";
    delete[] t;
    return s;
}

TEST_F(ZuvSendTest, OperationDescriptions) {
    const std::vector<CPartition*> parts = Partitions();
    ASSERT_GE(parts.size(), 2u);
    CPartition* first = parts[0];
    CPartition* second = parts[1];
    const std::string comment = getActCodeComment(1);
    ASSERT_FALSE(comment.empty());
    // Act 1 names its source partition at 0 and its target at 164.
    std::vector<uint8_t> record(16384);
    const uint64_t a = first->GetHandle();
    const uint64_t b = second->GetHandle();
    std::memcpy(record.data(), &a, sizeof a);
    char part[128];
    std::snprintf(part, sizeof part, "Disk %u, Partition %u, Offset 0x%llx", first->GetDiskNumber(),
                  first->GetPartNumber(), static_cast<unsigned long long>(first->GetStart()));
    EXPECT_EQ(Desc(1, record.data()), comment + " (" + part + ")");
    std::memcpy(record.data() + 164, &b, sizeof b);
    EXPECT_EQ(Desc(1, record.data()), comment + " (" + part + " and more)");
    // An act naming no objects, or no record: the comment alone.
    EXPECT_EQ(Desc(897, nullptr), getActCodeComment(897));
    EXPECT_EQ(Desc(1, nullptr), comment);
    EXPECT_EQ(CStubMan::ZUV_GetOperDesc(nullptr, 1, nullptr), api::kEngBadParam);
}

}  // namespace
