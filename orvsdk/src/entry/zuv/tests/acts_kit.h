// The engine fixture of the notification acts' tests, with builders of
// their records: accounts, recipients, notification and report settings.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "entry/job/tests/acts_fixture.h"
#include "entry/stub1man.h"
#include "entry/zuv/zuv_smtp.h"
#include "orv/job_acts.h"
#include "zodure/layout_ini.h"

namespace zuv_acts_test {

inline constexpr uint32_t kMailWaySmtp = 1u << 16;

// An account act record: flags, then the 654-byte account.
struct AccountRecord {
    uint8_t bytes[1 + sizeof(_NetCredentials)] = {};
    uint8_t& flags() { return bytes[0]; }
    _NetCredentials& account() { return *reinterpret_cast<_NetCredentials*>(bytes + 1); }
    uint8_t* field(size_t offset) { return bytes + 1 + offset; }
    void Text(size_t offset, size_t size, const std::string& text) {
        std::memset(field(offset), 0, size);
        std::memcpy(field(offset), text.data(), std::min(text.size(), size - 1));
    }
    std::string Text(size_t offset, size_t size) {
        const char* p = reinterpret_cast<const char*>(field(offset));
        return std::string(p, ::strnlen(p, size));
    }
};

// A mail-server account record (kind 4).
inline AccountRecord SmtpAccount(const std::string& user, const std::string& password,
                                 const std::string& server, uint16_t port,
                                 const std::string& sender = "engine@example.test",
                                 uint8_t security = zuv_smtp::kSecurityStartTls) {
    namespace s = zuv_smtp;
    AccountRecord r;
    r.flags() = 1;
    r.account().kind = kZuvAccountSmtp;
    r.Text(s::kOffUser, s::kUserSize, user);
    r.Text(s::kOffPassword, s::kPasswordSize, password);
    r.Text(s::kOffServer, s::kServerSize, server);
    r.Text(s::kOffSender, s::kSenderSize, sender);
    std::memcpy(r.field(s::kOffPort), &port, sizeof port);
    *r.field(s::kOffSecurity) = security;
    return r;
}

inline _STUB_NOTIFICATION_RECIPIENT Recipient(uint8_t kind, const std::string& address) {
    _STUB_NOTIFICATION_RECIPIENT r{};
    r.kind = kind;
    std::snprintf(r.address, sizeof r.address, "%s", address.c_str());
    return r;
}

// Report settings in one buffer: the head, the pairs, the recipients.
struct ReportSettings {
    std::vector<uint8_t> bytes;
    explicit ReportSettings(const std::vector<_STUB_REPORTING_RECIPIENT>& recipients,
                            const std::vector<_STUB_REPORTING_PARAM>& pairs = {},
                            const char* title = "") {
        bytes.resize(ReportingInfoSize(uint32_t(pairs.size()), uint32_t(recipients.size())));
        auto* head = info();
        std::snprintf(head->title, sizeof head->title, "%s", title);
        head->paramCount = uint32_t(pairs.size());
        head->recipientCount = uint32_t(recipients.size());
        uint8_t* p = bytes.data() + sizeof(_STUB_REPORTING_INFO);
        for (const auto& pair : pairs) {
            std::memcpy(p, &pair, sizeof pair);
            p += sizeof pair;
        }
        for (const auto& r : recipients) {
            std::memcpy(p, &r, sizeof r);
            p += sizeof r;
        }
    }
    _STUB_REPORTING_INFO* info() { return reinterpret_cast<_STUB_REPORTING_INFO*>(bytes.data()); }
    _STUB_REPORTING_PARAM* pairs() {
        return reinterpret_cast<_STUB_REPORTING_PARAM*>(bytes.data() +
                                                        sizeof(_STUB_REPORTING_INFO));
    }
};

inline _STUB_REPORTING_RECIPIENT MailReport(const std::string& address,
                                            const std::string& reportPath = "",
                                            const std::string& subject = "", uint8_t format = 0) {
    _STUB_REPORTING_RECIPIENT r{};
    r.kind = 0;
    r.format = format;
    std::snprintf(r.mail.address, sizeof r.mail.address, "%s", address.c_str());
    std::snprintf(r.mail.reportPath, sizeof r.mail.reportPath, "%s", reportPath.c_str());
    std::snprintf(r.mail.subject, sizeof r.mail.subject, "%s", subject.c_str());
    return r;
}

inline _STUB_REPORTING_RECIPIENT FolderReport(const std::string& path) {
    _STUB_REPORTING_RECIPIENT r{};
    r.kind = 1;
    std::snprintf(r.folder.path, sizeof r.folder.path, "%s", path.c_str());
    return r;
}

inline _STUB_REPORTING_RECIPIENT ClientReport() {
    _STUB_REPORTING_RECIPIENT r{};
    r.kind = 2;
    return r;
}

// The engine fixture; the mail way and the engine-wide settings are put
// back at the end.
class ZuvActsTest : public job_acts_test::JobEngineTest {
protected:
    void SetUp() override {
        JobEngineTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
        m_options = CModelRoot::m_Layout.u32(layout::kOffOptions32);
    }
    void TearDown() override {
        if (m_man != nullptr) {
            CModelRoot::m_Layout.set_u32(layout::kOffOptions32, m_options);
            CStubMan::ZUV_ClearNotification();
            CStubMan::ZUV_ClearReporting();
        }
        JobEngineTest::TearDown();
    }
    void SetMailWaySmtp(bool smtp) {
        const uint32_t v = CModelRoot::m_Layout.u32(layout::kOffOptions32);
        CModelRoot::m_Layout.set_u32(layout::kOffOptions32,
                                     smtp ? v | kMailWaySmtp : v & ~kMailWaySmtp);
    }
    uint32_t StoreAccount(AccountRecord record, uint32_t act = 931) {
        return Act(act, record.bytes, sizeof record.bytes);
    }
    // Stores a kind-3 or kind-5 account with a user name.
    uint32_t StoreOtherAccount(uint8_t kind) {
        AccountRecord r;
        r.flags() = 1;
        r.account().kind = kind;
        r.Text(1, 37, "someone");
        return StoreAccount(r, kind == kZuvAccountBo ? 929 : 938);
    }
    std::string ZuvLog() const { return Log("jobs_zuv.log"); }

private:
    uint32_t m_options = 0;
};

}  // namespace zuv_acts_test
